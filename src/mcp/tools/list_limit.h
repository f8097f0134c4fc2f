#pragma once
// The shared `limit` argument of the bounded list snapshots (`registry_list_active`, `runtime_state`,
// `probe_list`); the daemon clamps it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

struct McpListLimitParams {
    std::optional<std::uint64_t> limit;
    static Schema schema();
    ipc::ListLimitParams into_ipc() const { return ipc::ListLimitParams{limit}; }
    friend bool operator==(const McpListLimitParams&, const McpListLimitParams&) = default;
};
template <std::same_as<McpListLimitParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpListLimitParams", json::field<&R::limit>("limit", json::usize));
}

}  // namespace cw::mcp::tools
