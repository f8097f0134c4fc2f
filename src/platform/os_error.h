#pragma once

#include <string>

namespace cw::platform {

/// An errno value captured at the point of failure. Display is the one OS error text of the system:
/// "<strerror> (os error N)".
struct OsError {
    int code = 0;

    /// The error of the calling thread's current errno.
    static OsError last() noexcept;

    std::string display() const;

    friend bool operator==(const OsError&, const OsError&) = default;
};

/// "<strerror> (os error N)" for any errno value, including unknown ones ("Unknown error N (os error N)").
std::string os_error_text(int code);

}  // namespace cw::platform
