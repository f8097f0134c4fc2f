#pragma once

// Path rules shared by the policy router and the command runtime: components split on '/', the
// final name of a program path, and canonicalisation through realpath(3).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace cw::daemon {

/// The components of a path text: "/" first for an absolute path, then every name; empty names and
/// "." after the first component are skipped (a leading "." stays), so "a//b/./c/" gives a, b, c.
std::vector<std::string_view> path_components(std::string_view path);

/// The final component of `path` when it is an ordinary name: none for an empty path, a root, a
/// path made of "." alone, or one whose last component is "..".
std::optional<std::string_view> final_component(std::string_view path);

/// The program name of a command: the final component of argv[0] when it has one and it is valid
/// UTF-8, otherwise argv[0] whole; empty for an empty argv.
std::string program_name(const std::vector<std::string>& argv);

/// True when `path` lies at or below `root`, compared component by component ("/repo2" is not
/// inside "/repo").
bool path_starts_with(std::string_view path, std::string_view root);

/// True when a component of `path` is "..".
bool has_parent_component(std::string_view path);

/// realpath(3): the absolute path with every link resolved, or the errno of the failure.
std::expected<std::filesystem::path, platform::OsError> canonicalize(const std::filesystem::path& path);

}  // namespace cw::daemon
