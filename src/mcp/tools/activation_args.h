/*
 * Declares the argument records of the rule activation tools and binds each to the JSON codec
 * through a json_record that lists its keys. The scope is held as plain strings, so any text
 * decodes; into_ipc_scope judges it later. A nested scope is read through SubRecordCodec, which
 * accepts an object or an array of field values by position.
 */
#pragma once
// Arguments of the rule activation tools (`registry_activate`, `registry_import_pack`,
// `registry_deactivate`): the flat scope record the agent writes and its conversion into the daemon's
// tagged `ActivationScope`.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "core/activation_scope.h"
#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

/// `kind` and the three ids as text; only `into_ipc_scope` judges them, and only the id of the kind.
struct McpActivationScope {
    // into_ipc_scope compares this exactly against global, bucket, job and probe.
    std::string kind;
    // Read only when kind is "bucket". job_id and probe_id follow the same rule for their own
    // kinds.
    std::optional<std::string> bucket_id;
    std::optional<std::string> job_id;
    std::optional<std::string> probe_id;

    static SchemaDef schema_def();
    std::expected<core::ActivationScope, McpError> into_ipc_scope() const;
    friend bool operator==(const McpActivationScope&, const McpActivationScope&) = default;
};
// The field order here is the positional order used when a scope comes as an array: kind,
// bucket_id, job_id, probe_id.
template <std::same_as<McpActivationScope> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpActivationScope", json::field<&R::kind>("kind"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::job_id>("job_id"),
                           json::field<&R::probe_id>("probe_id"));
}
// Nested scopes are decoded by SubRecordCodec. An array longer than this record's field count
// fails once its leading elements have been read.
constexpr auto json_codec(std::type_identity<McpActivationScope>) {
    return SubRecordCodec<McpActivationScope>{};
}

struct McpRegistryActivateParams {
    std::string rule_id;
    // Empty means the latest stored version, per the schema description.
    std::optional<std::uint32_t> version;
    McpActivationScope scope;
    static Schema schema();
    std::expected<ipc::RegistryActivateParams, McpError> into_ipc() const;
    friend bool operator==(const McpRegistryActivateParams&, const McpRegistryActivateParams&) = default;
};
template <std::same_as<McpRegistryActivateParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryActivateParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::scope>("scope"));
}

struct McpRegistryImportPackParams {
    std::string pack;
    // Marked defaulted in json_record, so a missing `activate` reads as false.
    bool activate = false;
    std::optional<McpActivationScope> scope;
    static Schema schema();
    /// A scope that was given is converted even when `activate` is false.
    std::expected<ipc::RegistryImportPackParams, McpError> into_ipc() const;
    friend bool operator==(const McpRegistryImportPackParams&, const McpRegistryImportPackParams&) = default;
};
template <std::same_as<McpRegistryImportPackParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryImportPackParams", json::field<&R::pack>("pack"),
                           json::field<&R::activate>("activate", json::defaulted),
                           json::field<&R::scope>("scope"));
}

struct McpRegistryDeactivateParams {
    std::string rule_id;
    // The schema marks it required and not nullable, so deactivation always names an exact
    // version.
    std::uint32_t version = 0;
    McpActivationScope scope;
    static Schema schema();
    std::expected<ipc::RegistryDeactivateParams, McpError> into_ipc() const;
    friend bool operator==(const McpRegistryDeactivateParams&, const McpRegistryDeactivateParams&) = default;
};
template <std::same_as<McpRegistryDeactivateParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpRegistryDeactivateParams", json::field<&R::rule_id>("rule_id"),
                           json::field<&R::version>("version"), json::field<&R::scope>("scope"));
}

}  // namespace cw::mcp::tools
