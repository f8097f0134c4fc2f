/*
 * Fills a buffer with unpredictable bytes by trying two sources in turn: getrandom, then
 * /dev/urandom, each read through fill_with, which loops over partial reads and interruptions.
 * When both fail, a message goes to stderr and the process aborts. The error that message names is
 * the one getrandom left, not the device's.
 */
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace cw::platform {
namespace {

// Reads until `out` is full; false, with errno set, on a failure other than an interruption.
template <class Read>
bool fill_with(std::span<std::byte> out, Read read) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n = read(out.data() + filled, out.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            errno = EIO;  // the device ended: nothing more will come
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool fill_from_device(std::span<std::byte> out) noexcept {
    const UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!device) return false;
    return fill_with(out, [&](std::byte* at, std::size_t size) { return ::read(device.get(), at, size); });
}

[[noreturn]] void no_random_source(int code) noexcept {
    std::string line = "the system's random source gave no bytes: " + os_error_text(code) + "\n";
    // The line goes out with raw write calls, looped so that a partial write is finished; any
    // failure other than EINTR stops the loop, since abort follows either way.
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) written += static_cast<std::size_t>(n);
    }
    std::abort();
}

}  // namespace

void fill_random(std::span<std::byte> out) noexcept {
    if (fill_with(out, [](std::byte* at, std::size_t size) { return ::getrandom(at, size, 0); })) return;
    // Saved before the fallback runs, because fill_from_device overwrites errno.
    const int refused = errno;
    if (fill_from_device(out)) return;
    no_random_source(refused);
}

}  // namespace cw::platform
