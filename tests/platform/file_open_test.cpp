/*
 * Checks that descriptors from open_cloexec, open_for_reading and make_pipe are close-on-exec and
 * that open failures carry errno. It also checks that, with SIGPIPE ignored, a write to a pipe
 * with no reader fails with EPIPE.
 */
#include "platform/file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "support/temp_dir.h"

namespace cw::platform {
namespace {

bool is_cloexec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(FileOpenTest, EveryDescriptorIsCloseOnExec) {
    test_support::TempDir temp;
    auto created = open_cloexec(temp.sub("f"), O_CREAT | O_WRONLY, 0600);
    ASSERT_TRUE(created);
    EXPECT_TRUE(is_cloexec(created->get()));
    auto read = open_for_reading(temp.sub("f"));
    ASSERT_TRUE(read);
    EXPECT_TRUE(is_cloexec(read->get()));
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(is_cloexec(pipe->read_end.get()));
    EXPECT_TRUE(is_cloexec(pipe->write_end.get()));

    auto missing = open_for_reading(temp.sub("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(FileOpenTest, WriteToClosedPipeFailsInsteadOfKilling) {
    // Without ignoring SIGPIPE, the write below would kill the test process instead of returning
    // -1.
    ASSERT_TRUE(ignore_sigpipe());
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    pipe->read_end.reset();
    EXPECT_EQ(::write(pipe->write_end.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace cw::platform
