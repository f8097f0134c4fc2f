/*
 * Checks that error text is the C library's strerror message followed by the numeric code in
 * parentheses, and that OsError::last reads errno.
 */
#include "platform/os_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace cw::platform {
namespace {

TEST(OsErrorTest, TextIsStrerrorWithCode) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ENOENT, "No such file or directory (os error 2)"},
        {EACCES, "Permission denied (os error 13)"},
        {ECONNREFUSED, "Connection refused (os error 111)"},
        {9999, "Unknown error 9999 (os error 9999)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_error_text(c.code), c.text);
        EXPECT_EQ(OsError{c.code}.display(), c.text);
    }
}

TEST(OsErrorTest, LastCapturesErrno) {
    // errno is set by hand just before the call, because last() reads it at that moment.
    errno = EEXIST;
    EXPECT_EQ(OsError::last(), OsError{EEXIST});
}

}  // namespace
}  // namespace cw::platform
