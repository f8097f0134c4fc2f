/*
 * Serves reads of files the read-path policy allows: a window of whole lines and a substring
 * search, both scanning one line at a time through LineStream. Each request checks and
 * canonicalises the path, checks descriptor room, then opens the file, and the first failing
 * step's error becomes the reply. scan_limit hands the stream a byte cap plus, when a cancel is
 * given, a stop test. In both scans a line with invalid UTF-8 fails the whole request as binary,
 * and each cap ends the reply with truncated set.
 */
#include "daemon/handlers/file_handlers.h"

#include <fmt/format.h>

#include "daemon/handlers/line_stream.h"
#include "daemon/handlers/run_blocking.h"
#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/descriptor_budget.h"
#include "daemon/services/path_checks.h"
#include "daemon/services/state.h"
#include "platform/ascii.h"
#include "platform/saturating.h"
#include "platform/utf8.h"

namespace cw::daemon::handlers {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

namespace {

/// The opened file with the metadata of the checks, or the first failing check's reply.
struct CheckedFile {
    platform::UniqueFd fd;
    // The size st_size reported at check time, not re-read after the open.
    std::uint64_t size = 0;
};

// The policy check yields the canonical path every later step uses; descriptor room is checked
// before opening, and open_checked_file gets the policy again with that path.
std::expected<CheckedFile, IpcError> open_for_read(const RouterPolicy& policy,
                                                   const std::filesystem::path& path) {
    auto canonical = check_path_policy(policy, path, PolicyKind::ReadPath);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    auto metadata = check_read_path(*canonical);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (auto room = descriptor_room(kFileReadDescriptors); !room)
        return std::unexpected(IpcError{IpcErrorCode::Internal, too_many_open_files(room.error())});
    auto fd = open_checked_file(policy, *canonical);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return CheckedFile{std::move(*fd), static_cast<std::uint64_t>(metadata->st_size)};
}

IpcError read_error(const platform::OsError& error) {
    return {IpcErrorCode::Internal, fmt::format("read_line: {}", error.display())};
}

IpcError binary(const std::filesystem::path& path) {
    return {IpcErrorCode::FileBinary,
            fmt::format("'{}' contains non-UTF-8 bytes", platform::path_to_utf8_lossy(path))};
}

ScanLimit scan_limit(const JobCancel* cancel) {
    ScanLimit limit{kFileScanMaxBytes, {}};
    if (cancel) {
        // The deadline counts from when the job was queued, so time spent waiting for the pool
        // eats into kFileScanDeadline.
        limit.stop = [cancel, deadline = cancel->queued_at() + kFileScanDeadline] {
            return cancel->requested() || JobCancel::Clock::now() >= deadline;
        };
    }
    return limit;
}

}  // namespace

IpcResult file_read_window(const RouterPolicy& policy, const cw::ipc::FileReadWindowParams& params,
                           const JobCancel* cancel) {
    auto file = open_for_read(policy, params.path);
    if (!file) return std::unexpected(std::move(file.error()));
    const std::uint64_t max_lines =
        params.max_lines ? std::min(*params.max_lines, kWindowMaxLines) : kWindowDefaultLines;
    const std::uint64_t max_bytes =
        params.max_bytes ? std::min(*params.max_bytes, kWindowMaxBytes) : kWindowMaxBytes;

    cw::ipc::FileReadWindowResponse response;
    response.path = params.path;
    response.file_bytes = file->size;
    LineStream lines(file->fd.get(), scan_limit(cancel));
    std::uint64_t number = 0;
    std::uint64_t returned_bytes = 0;
    for (;;) {
        const std::uint64_t next_number = platform::saturating_add<std::uint64_t>(number, 1);
        const bool skipped = params.start_line && next_number < *params.start_line;
        // Keep only what could still be returned: a longer text is cut from the reply anyway.
        const std::uint64_t keep = skipped ? 0 : max_bytes - std::min(returned_bytes, max_bytes);
        auto line = lines.next(keep);
        if (!line) return std::unexpected(read_error(line.error()));
        if (!*line) break;
        number = next_number;
        // A skipped line with invalid UTF-8 fails the request too.
        if (!(*line)->valid_utf8) return std::unexpected(binary(params.path));
        if (!(*line)->complete) {
            response.truncated = true;
            // An unfinished line is not returned; next_byte_offset points at its start, so a
            // following request re-reads it from there.
            response.next_byte_offset = (*line)->start_offset;
            return response;
        }
        if (skipped) continue;
        returned_bytes = platform::saturating_add(returned_bytes, (*line)->text_length);
        // The line that pushes the total past max_bytes is dropped and the offset set to its
        // start; e.g. 90 returned plus a 20-byte line ends the window before that line.
        if (returned_bytes > max_bytes) {
            response.truncated = true;
            response.next_byte_offset = (*line)->start_offset;
            return response;
        }
        response.lines.push_back(cw::ipc::FileLine{number, (*line)->start_offset, std::move((*line)->kept)});
        if (response.lines.size() >= max_lines) {
            response.truncated = true;
            // At the line cap the offset is the stream's position after the last returned line,
            // not that line's start.
            response.next_byte_offset = lines.offset();
            return response;
        }
    }
    // At end of input truncated comes from the stream's cut() and the offset is the stream's end
    // position.
    response.truncated = lines.cut();
    response.next_byte_offset = lines.offset();
    return response;
}

IpcResult file_search(const RouterPolicy& policy, const cw::ipc::FileSearchParams& params,
                      const JobCancel* cancel) {
    if (params.query.empty()) {
        return std::unexpected(IpcError{IpcErrorCode::OversizedRequest, "query must be non-empty"});
    }
    auto file = open_for_read(policy, params.path);
    if (!file) return std::unexpected(std::move(file.error()));
    const std::uint64_t snippet_bytes = params.max_snippet_bytes
                                            ? std::min(*params.max_snippet_bytes, kSearchMaxSnippetBytes)
                                            : kSearchDefaultSnippetBytes;
    const std::uint64_t max_matches =
        params.max_matches ? std::min(*params.max_matches, kSearchMaxMatches) : kSearchDefaultMatches;
    const bool fold = params.case_insensitive.value_or(false);
    std::string needle = params.query;
    // Only the needle is lowered here, ASCII only; matching a folded line is left to LineNeedle.
    if (fold) platform::lower_ascii_in_place(needle);
    const LineNeedle sought{needle, fold};

    cw::ipc::FileSearchResponse response;
    response.path = params.path;
    LineStream lines(file->fd.get(), scan_limit(cancel));
    std::uint64_t number = 0;
    for (;;) {
        // One byte beyond the snippet shows whether the cut falls inside a character.
        auto line = lines.next(snippet_bytes + 1, &sought);
        if (!line) return std::unexpected(read_error(line.error()));
        if (!*line) break;
        number = platform::saturating_add<std::uint64_t>(number, 1);
        if (!(*line)->valid_utf8) return std::unexpected(binary(params.path));
        // bytes_scanned adds each line's length, not just the kept bytes, and is compared with
        // kSearchMaxScannedBytes only after that line's match is recorded.
        response.bytes_scanned = platform::saturating_add(response.bytes_scanned, (*line)->length);
        if (!(*line)->complete) {
            response.truncated = true;
            return response;
        }
        if ((*line)->match_index) {
            const std::string& text = (*line)->kept;
            // A line whose text fits snippet_bytes is returned whole; a longer one goes through
            // truncate_at_char_boundary with that size.
            std::string snippet = (*line)->text_length <= snippet_bytes
                                      ? text
                                      : std::string(platform::truncate_at_char_boundary(
                                            text, static_cast<std::size_t>(snippet_bytes)));
            response.matches.push_back(cw::ipc::FileSearchMatch{
                number, platform::saturating_add((*line)->start_offset, *(*line)->match_index),
                std::move(snippet)});
            if (response.matches.size() >= max_matches) {
                response.truncated = true;
                return response;
            }
        }
        if (response.bytes_scanned > kSearchMaxScannedBytes) {
            response.truncated = true;
            return response;
        }
    }
    response.truncated = lines.cut();
    return response;
}

}  // namespace cw::daemon::handlers

namespace cw::daemon {

namespace {

namespace asio = boost::asio;
using cw::ipc::Method;

/// A file handler runs on the blocking pool: it opens and reads the file, until its request is
/// cancelled at the latest.
template <auto Read>
constexpr auto on_policy = [](DaemonState& state, const auto& params, const JobCancel& cancel) {
    // Read gets the policy from the state and a pointer to the job's cancel, so both handlers get
    // a stop test from scan_limit.
    return Read(state.policy, params, &cancel);
};

}  // namespace

void register_file_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    serve_blocking<Method::file_read_window>(table, state->blocking, state,
                                             on_policy<&handlers::file_read_window>);
    serve_blocking<Method::file_search>(table, state->blocking, state, on_policy<&handlers::file_search>);
}

}  // namespace cw::daemon
