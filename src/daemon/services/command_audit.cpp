/*
 * Shapes the texts of command audit rows so that each fits the store's size limits. Subjects are
 * cut at a character boundary. The argv metadata is built as JSON one item at a time, and the
 * items that no longer fit are dropped and counted. `quoted_within` binary-searches the longest
 * prefix whose quoted JSON form fits the given bound.
 */
#include "daemon/services/command_audit.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "platform/utf8.h"
#include "store/audit.h"

namespace cw::daemon::command {

std::string audit_subject(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    return std::string(platform::truncate_at_char_boundary(argv.front(), kAuditSubjectMaxBytes));
}

std::string argv_metadata(const std::vector<std::string>& argv) {
    static constexpr std::string_view kOpen = R"({"argv":[)";
    // Room kept for `],"argv_truncated":N}` with the largest N.
    static constexpr std::size_t kTail = std::string_view(R"(],"argv_truncated":)").size() + 20 + 1;
    std::string out(kOpen);
    std::string item;
    std::size_t written = 0;
    for (const auto& arg : argv) {
        item.clear();
        json::append_quoted(item, platform::truncate_at_char_boundary(arg, kMetadataArgvItemMaxBytes));
        const std::size_t comma = written == 0 ? 0 : 1;
        const bool last = written + 1 == argv.size();
        // Only the last item can stop at "]}" (2 bytes). Every earlier item must leave `kTail`, in
        // case a later item is dropped and the count is appended.
        const std::size_t limit = store::MAX_AUDIT_METADATA_BYTES - (last ? 2 : kTail);
        // Writing stops at the first item that does not fit, even if later items are shorter, so
        // the written items stay a prefix of argv.
        if (out.size() + comma + item.size() > limit) break;
        if (comma) out.push_back(',');
        out += item;
        ++written;
    }
    out.push_back(']');
    if (written < argv.size()) out += fmt::format(R"(,"argv_truncated":{})", argv.size() - written);
    out.push_back('}');
    return out;
}

std::string fit_subject(std::string_view text) {
    return std::string(platform::truncate_at_char_boundary(text, store::MAX_AUDIT_SUBJECT_BYTES));
}

std::string quoted_within(std::string_view text, std::size_t max_bytes) {
    std::string out;
    json::append_quoted(out, text);
    // Most texts fit whole and skip the search.
    if (out.size() <= max_bytes) return out;
    // Escapes at most sextuple a byte, so a cut to a sixth always fits; search upwards from there.
    std::size_t low = 0;
    std::size_t high = text.size();
    std::string best = "\"\"";
    while (low <= high) {
        const std::size_t middle = low + (high - low) / 2;
        std::string candidate;
        json::append_quoted(candidate, platform::truncate_at_char_boundary(text, middle));
        // A prefix that fits moves the search to longer prefixes. The cut backs up to a character
        // boundary, so it may be shorter than `middle`.
        if (candidate.size() <= max_bytes) {
            best = std::move(candidate);
            low = middle + 1;
        } else {
            // At 0 the search stops instead of letting `high` wrap below zero.
            if (middle == 0) break;
            high = middle - 1;
        }
    }
    return best;
}

}  // namespace cw::daemon::command
