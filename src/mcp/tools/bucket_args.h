/*
 * Declares the argument records of the bucket, event and probe tools, and ties each to the JSON
 * codec with a json_record that lists its keys in order. Ids and the severity word stay as text
 * after decoding, and into_ipc turns them into typed values. Counts and cursors decode straight
 * into fixed-width integers, with limit and max_bytes read through json::usize.
 */
#pragma once
// Arguments of the bucket, event and probe tools (`bucket_events_since`, `bucket_wait`,
// `bucket_summary`, `event_context`, `probe_status`) and their conversion into the daemon's records:
// ids and the severity word are checked here, every bound is the daemon's.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

struct McpBucketEventsSinceParams {
    std::string bucket_id;
    // Required by the schema, which asks for 0 on the first call and the previous next_cursor
    // after that.
    std::uint64_t cursor = 0;
    // Kept as text; into_ipc parses it with tools::severity_min and rejects unknown words.
    std::optional<std::string> severity_min;
    std::optional<std::string> kind_filter;
    // Read with json::usize in json_record, in line with the schema's "uint" format.
    std::optional<std::uint64_t> limit;
    static Schema schema();
    std::expected<ipc::BucketEventsSinceParams, McpError> into_ipc() const;
    friend bool operator==(const McpBucketEventsSinceParams&, const McpBucketEventsSinceParams&) = default;
};
template <std::same_as<McpBucketEventsSinceParams> R>
constexpr auto json_record(std::type_identity<R>) {
    // The names given here are the JSON keys the decoder accepts for this record.
    return json::record<R>("McpBucketEventsSinceParams", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::cursor>("cursor"), json::field<&R::severity_min>("severity_min"),
                           json::field<&R::kind_filter>("kind_filter"),
                           json::field<&R::limit>("limit", json::usize));
}

struct McpBucketWaitParams {
    std::string bucket_id;
    std::uint64_t cursor = 0;
    std::optional<std::string> severity_min;
    std::optional<std::string> kind_filter;
    std::optional<std::uint64_t> limit;
    // Passed to the daemon as given; the schema says the clamp is applied there.
    std::optional<std::uint64_t> timeout_ms;
    static Schema schema();
    std::expected<ipc::BucketWaitParams, McpError> into_ipc() const;
    friend bool operator==(const McpBucketWaitParams&, const McpBucketWaitParams&) = default;
};
template <std::same_as<McpBucketWaitParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "McpBucketWaitParams", json::field<&R::bucket_id>("bucket_id"), json::field<&R::cursor>("cursor"),
        json::field<&R::severity_min>("severity_min"), json::field<&R::kind_filter>("kind_filter"),
        json::field<&R::limit>("limit", json::usize), json::field<&R::timeout_ms>("timeout_ms"));
}

struct McpBucketSummaryParams {
    std::string bucket_id;
    static Schema schema();
    std::expected<ipc::BucketSummaryParams, McpError> into_ipc() const;
    friend bool operator==(const McpBucketSummaryParams&, const McpBucketSummaryParams&) = default;
};
template <std::same_as<McpBucketSummaryParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpBucketSummaryParams", json::field<&R::bucket_id>("bucket_id"));
}

struct McpEventContextParams {
    std::string bucket_id;
    std::string event_id;
    // Context line counts, passed on without checks.
    std::optional<std::uint32_t> before;
    std::optional<std::uint32_t> after;
    // Read with json::usize, as limit is.
    std::optional<std::uint64_t> max_bytes;
    static Schema schema();
    std::expected<ipc::EventContextParams, McpError> into_ipc() const;
    friend bool operator==(const McpEventContextParams&, const McpEventContextParams&) = default;
};
template <std::same_as<McpEventContextParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpEventContextParams", json::field<&R::bucket_id>("bucket_id"),
                           json::field<&R::event_id>("event_id"), json::field<&R::before>("before"),
                           json::field<&R::after>("after"),
                           json::field<&R::max_bytes>("max_bytes", json::usize));
}

struct McpProbeStatusParams {
    // into_ipc parses this into a typed probe id; the record has no other field.
    std::string probe_id;
    static Schema schema();
    std::expected<ipc::ProbeStatusParams, McpError> into_ipc() const;
    friend bool operator==(const McpProbeStatusParams&, const McpProbeStatusParams&) = default;
};
template <std::same_as<McpProbeStatusParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpProbeStatusParams", json::field<&R::probe_id>("probe_id"));
}

}  // namespace cw::mcp::tools
