#pragma once
// Arguments of the rule authoring tools (`registry_search`, `registry_get`, `registry_upsert`,
// `registry_test`) and their conversion into the daemon's records: the rule text of an upsert is read
// here, a sample's stream word is checked here, and every other judgement is the daemon's.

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
#include "mcp/tools/arguments.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

struct McpRegistrySearchParams {
    std::string query;
    std::optional<std::uint64_t> limit;
    static Schema schema();
    ipc::RegistrySearchParams into_ipc() const;
    friend bool operator==(const McpRegistrySearchParams&, const McpRegistrySearchParams&) = default;
};
template <std::same_as<McpRegistrySearchParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistrySearchParams", json::field<&R::query>("query"),
                           json::field<&R::limit>("limit", json::usize));
}

struct McpRegistryGetParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    static Schema schema();
    ipc::RegistryGetParams into_ipc() const;
    friend bool operator==(const McpRegistryGetParams&, const McpRegistryGetParams&) = default;
};
template <std::same_as<McpRegistryGetParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryGetParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"));
}

struct McpRegistryUpsertParams {
    std::string definition_json;
    static Schema schema();
    /// The definition read from its text (fields as given; the daemon validates): "definition_json: {}".
    std::expected<ipc::RegistryUpsertParams, McpError> into_ipc() const;
    friend bool operator==(const McpRegistryUpsertParams&, const McpRegistryUpsertParams&) = default;
};
template <std::same_as<McpRegistryUpsertParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryUpsertParams", json::field<&R::definition_json>("definition_json"));
}

struct McpRegistryTestSample {
    std::string text;
    std::optional<std::string> stream;
    friend bool operator==(const McpRegistryTestSample&, const McpRegistryTestSample&) = default;
};
template <std::same_as<McpRegistryTestSample> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryTestSample", json::field<&R::text>("text"),
                           json::field<&R::stream>("stream"));
}
constexpr auto json_codec(std::type_identity<McpRegistryTestSample>) {
    return SubRecordCodec<McpRegistryTestSample>{};
}

struct McpRegistryTestParams {
    std::string rule_id;
    std::optional<std::uint32_t> version;
    std::vector<McpRegistryTestSample> samples;
    static Schema schema();
    /// Each sample's stream: absent, or exactly stdout, stderr or meta ("stream '{}' must be one of
    /// stdout|stderr|meta" for the first other one).
    std::expected<ipc::RegistryTestParams, McpError> into_ipc() const;
    friend bool operator==(const McpRegistryTestParams&, const McpRegistryTestParams&) = default;
};
template <std::same_as<McpRegistryTestParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryTestParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::samples>("samples"));
}

}  // namespace cw::mcp::tools
