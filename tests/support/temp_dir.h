#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace cw::test_support {

/// A fresh 0700 directory under the system temp dir, removed with everything in it at scope exit.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// The path of `name` inside, as text.
    std::string sub(const std::string& name) const { return (path_ / name).string(); }
    /// The database file a state directory holds.
    std::filesystem::path db() const { return path_ / "cinderwick.db"; }

  private:
    std::filesystem::path path_;
};

}  // namespace cw::test_support
