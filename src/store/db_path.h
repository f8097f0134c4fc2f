#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "store/error.h"

namespace cw::store {

inline constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";

/// Refuses a database whose directory lies on a 9P (drvfs) mount, where SQLite's write-ahead log is not
/// safe. The mount table is read from `mountinfo_path`; when its metadata cannot be read the check passes.
std::expected<void, StoreError> check_db_path(const std::filesystem::path& db_path,
                                              const std::filesystem::path& mountinfo_path = kMountInfoPath);

/// The same check against a mount table given as text.
std::expected<void, StoreError> check_db_path_against(const std::filesystem::path& db_path,
                                                      std::string_view mountinfo_text);

}  // namespace cw::store
