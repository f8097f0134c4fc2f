#pragma once

// The texts the command and watch runtimes put into audit rows, shaped so the store never refuses a
// row for its size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cw::daemon::command {

inline constexpr std::size_t kAuditSubjectMaxBytes = 256;
inline constexpr std::size_t kMetadataArgvItemMaxBytes = 128;

/// argv[0] cut to 256 bytes at a character boundary; empty for an empty argv.
std::string audit_subject(const std::vector<std::string>& argv);

/// {"argv":[...]} with every item cut to 128 bytes at a character boundary. When the whole list would
/// not fit the store's metadata limit, trailing items are left out and counted:
/// {"argv":[...],"argv_truncated":N}.
std::string argv_metadata(const std::vector<std::string>& argv);

/// `text` cut to the store's subject limit at a character boundary (a watched path can be longer).
std::string fit_subject(std::string_view text);

/// `text` as a JSON string no longer than `max_bytes` with its quotes and escapes: cut at a character
/// boundary as far as needed.
std::string quoted_within(std::string_view text, std::size_t max_bytes);

}  // namespace cw::daemon::command
