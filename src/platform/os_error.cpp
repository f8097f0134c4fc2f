#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace cw::platform {

OsError OsError::last() noexcept {
    return OsError{errno};
}

std::string OsError::display() const {
    return os_error_text(code);
}

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r: returns either the buffer or a static string, both thread-safe.
    const char* message = ::strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code);
}

}  // namespace cw::platform
