/*
 * Declares the MCP-side argument records of the four file tools, each with its schema accessor and
 * IPC conversion. Each record has a `json_record` overload that maps JSON keys to members. The
 * overload is constrained with `std::same_as`, so it matches only its own type. `json::usize` is
 * attached only to the fields whose schema format is `uint`, namely `max_bytes` and
 * `max_snippet_bytes`.
 */
#pragma once
// Arguments of the file tools (`file_read_window`, `file_search`, `file_watch_start`,
// `file_watch_stop`): paths, queries and limits go to the daemon unchanged; the inline rules of a
// watch and its typed `watch_id` are the adapter's work.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/inline_rules.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

// Arguments of `file_read_window`. Every limit is optional, and the record keeps the path as text
// until `into_ipc`.
struct McpFileReadWindowParams {
    std::string path;
    std::optional<std::uint64_t> start_line;
    std::optional<std::uint32_t> max_lines;
    std::optional<std::uint64_t> max_bytes;
    static Schema schema();
    ipc::FileReadWindowParams into_ipc() const;
    // The defaulted equality compares member by member, so a limit left empty is not equal to one
    // set to any value, even 0.
    friend bool operator==(const McpFileReadWindowParams&, const McpFileReadWindowParams&) = default;
};
// Maps the four keys to their members in declaration order. Only `max_bytes` carries
// `json::usize`, matching its schema format `uint`; `start_line` is `uint64` in the schema.
template <std::same_as<McpFileReadWindowParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpFileReadWindowParams", json::field<&R::path>("path"),
                           json::field<&R::start_line>("start_line"), json::field<&R::max_lines>("max_lines"),
                           json::field<&R::max_bytes>("max_bytes", json::usize));
}

// Arguments of `file_search`. `case_insensitive` is a tri-state optional, so false and absent stay
// distinct on the way to the daemon.
struct McpFileSearchParams {
    std::string path;
    std::string query;
    std::optional<bool> case_insensitive;
    std::optional<std::uint32_t> max_matches;
    std::optional<std::uint64_t> max_snippet_bytes;
    static Schema schema();
    ipc::FileSearchParams into_ipc() const;
    friend bool operator==(const McpFileSearchParams&, const McpFileSearchParams&) = default;
};
// `max_snippet_bytes` carries `json::usize`, matching its `uint` schema format; `max_matches`
// stays a plain `uint32`.
template <std::same_as<McpFileSearchParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "McpFileSearchParams", json::field<&R::path>("path"), json::field<&R::query>("query"),
        json::field<&R::case_insensitive>("case_insensitive"), json::field<&R::max_matches>("max_matches"),
        json::field<&R::max_snippet_bytes>("max_snippet_bytes", json::usize));
}

// Arguments of `file_watch_start`. The bucket and rule members are kept raw here and only resolved
// inside the rvalue `into_ipc`.
struct McpFileWatchStartParams {
    std::string path;
    std::optional<bool> follow_from_beginning;
    std::optional<std::string> bucket_config_json;
    // An empty `rules` array counts as not given in `resolve_rules`. So `[]` together with a
    // non-empty `rules_json` is not treated as a conflict.
    std::optional<std::vector<RuleInput>> rules;
    std::optional<std::string> rules_json;
    std::optional<std::string> tag;
    static Schema schema();
    /// Bucket and rules through `resolve_rules`, whose refusal is returned unchanged.
    std::expected<ipc::FileWatchStartParams, McpError> into_ipc() &&;
    friend bool operator==(const McpFileWatchStartParams&, const McpFileWatchStartParams&) = default;
};
// The `rules` member decodes through RuleInputCodec, which refuses unknown keys inside each rule.
// The other keys of this record use the generic record reader.
template <std::same_as<McpFileWatchStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpFileWatchStartParams", json::field<&R::path>("path"),
                           json::field<&R::follow_from_beginning>("follow_from_beginning"),
                           json::field<&R::bucket_config_json>("bucket_config_json"),
                           json::field<&R::rules>("rules"), json::field<&R::rules_json>("rules_json"),
                           json::field<&R::tag>("tag"));
}

// Arguments of `file_watch_stop`. The id stays text here so that a malformed value can be refused
// with the parameter's name in the message.
struct McpFileWatchStopParams {
    std::string watch_id;
    static Schema schema();
    /// A watch is named by a job id: "watch_id: {parser's text}" otherwise.
    std::expected<ipc::FileWatchStopParams, McpError> into_ipc() const;
    friend bool operator==(const McpFileWatchStopParams&, const McpFileWatchStopParams&) = default;
};
// A single key, `watch_id`, which the schema marks as required.
template <std::same_as<McpFileWatchStopParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpFileWatchStopParams", json::field<&R::watch_id>("watch_id"));
}

}  // namespace cw::mcp::tools
