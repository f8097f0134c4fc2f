#pragma once

#include <utility>

namespace cw::platform {

/// Sole owner of a file descriptor: closes it on destruction. -1 means empty. `release()` hands the
/// descriptor to another owner (e.g. an Asio socket) without closing it.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes the held descriptor (EINTR from close is not retried: on Linux the fd is gone either way).
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

}  // namespace cw::platform
