#include "platform/random.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

bool all_zero(std::span<const std::byte> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Every size fills to its last byte: a fill that stopped early (a short read taken as the end) leaves
// the tail as it was. Sixteen zero bytes from the source would be a one in 2^128 event.
TEST(RandomTest, FillReachesTheLastByte) {
    for (const std::size_t size : {std::size_t{16}, std::size_t{257}, std::size_t{1} << 20}) {
        std::vector<std::byte> first(size);
        std::vector<std::byte> second(size);
        fill_random(first);
        fill_random(second);
        EXPECT_FALSE(all_zero(std::span(first).last(16))) << size;
        EXPECT_NE(first, second) << size;
    }
    fill_random({});  // nothing asked, nothing read
}

#if defined(__x86_64__)
// Makes the calling process's `syscalls` fail with ENOSYS from now on, as an old kernel or a strict
// sandbox would.
void refuse(std::initializer_list<int> syscalls) {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const int call : syscalls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        std::_Exit(3);
}

// Without getrandom the bytes come from the device, never a weaker stand-in; with neither source the
// process ends, saying why, instead of going on with predictable ids and keys.
TEST(RandomTest, RefusedSourcesFallBackToTheDeviceThenEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            refuse({SYS_getrandom});
            std::vector<std::byte> first(64);
            std::vector<std::byte> second(64);
            fill_random(first);
            fill_random(second);
            std::_Exit(!all_zero(std::span(first).last(16)) && first != second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            refuse({SYS_getrandom, SYS_open, SYS_openat});
            std::vector<std::byte> bytes(16);
            fill_random(bytes);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT),
        "the system's random source gave no bytes: Function not implemented \\(os error 38\\)");
}
#endif

}  // namespace
}  // namespace cw::platform
