/*
 * Converts the flat scope record an agent sends into the daemon's tagged activation scope, and
 * publishes the JSON schemas of the three rule activation tools. Each tool's into_ipc passes its
 * scope to into_ipc_scope. That function picks a branch by `kind` and parses, through
 * parse_typed_id, only the id field that kind names. The first failure comes back as an
 * invalid-params error, and the rest of the record is copied as it is. Each schema is built on its
 * first use, and each is given the same scope definition.
 */
#include "mcp/tools/activation_args.h"

#include <utility>

#include <fmt/format.h>

#include "mcp/tools/id_args.h"

namespace cw::mcp::tools {

namespace {

// Schema text for the scope object. The activation schemas refer to it as
// `#/$defs/McpActivationScope`, the same name schema_def pairs it with.
constexpr std::string_view kActivationScopeSchema = R"json({
  "type": "object",
  "description": "MCP-facing scope DTO. Flat string fields so the generated JSON\nschema is consumer-friendly. Translated to the daemon-side\n`ActivationScope` in `into_ipc_scope`.\n\nExactly one of the four shapes is accepted:\n- `{ \"kind\": \"global\" }`\n- `{ \"kind\": \"bucket\", \"bucket_id\": \"bkt_...\" }`\n- `{ \"kind\": \"job\", \"job_id\": \"job_...\" }`\n- `{ \"kind\": \"probe\", \"probe_id\": \"prb_...\" }`",
  "properties": {
    "kind": {"type": "string", "enum": ["global", "bucket", "job", "probe"],
      "description": "Scope discriminant. One of: `global`, `bucket`, `job`, `probe`.\n`global` watches every command you start; the other three bind\nthe rule to a single opaque id (provide the matching `*_id`)."},
    "bucket_id": {"type": ["string", "null"], "default": null,
      "description": "Opaque bucket id from a prior call (e.g. `bkt_<32hex>`); copy it\nverbatim, not free-form. Required when `kind` is `bucket`."},
    "job_id": {"type": ["string", "null"], "default": null,
      "description": "Opaque job id from `command_start_combed` / `run_and_watch`\n(e.g. `job_<32hex>`); copy it verbatim, not free-form. Required\nwhen `kind` is `job`."},
    "probe_id": {"type": ["string", "null"], "default": null,
      "description": "Opaque probe id from `probe_list` / `runtime_state` (e.g.\n`prb_<32hex>`); copy it verbatim, not free-form. Required when\n`kind` is `probe`."}
  },
  "required": ["kind"]
})json";

// Scope is listed as required and has no default, in line with the non-optional `scope` member of
// McpRegistryActivateParams. Version may be null or left out.
constexpr std::string_view kRegistryActivateSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_activate`.",
  "properties": {
    "rule_id": {"type": "string"},
    "version": {"type": ["integer", "null"], "format": "uint32", "minimum": 0, "default": null,
      "description": "Omit to activate the latest stored version."},
    "scope": {"$ref": "#/$defs/McpActivationScope",
      "description": "REQUIRED scope (CW42c/CW42d). There is no default and it is in the\nschema `required[]`: an omitted scope is rejected so a rule is\nnever silently widened to global. Use `{ \"kind\": \"global\" }` for\nthe common single-agent case (watch every command you start)."}
  },
  "required": ["rule_id", "scope"]
})json";

// Here scope may be null or absent, in line with the optional member. Only the description text
// ties activate=true to a scope. into_ipc converts whatever scope is given and passes `activate`
// through unchanged.
constexpr std::string_view kRegistryImportPackSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_import_pack`.",
  "properties": {
    "pack": {"type": "string",
      "enum": ["generic.terminal", "apt", "cargo", "npm", "pytest", "gcc", "make", "cleanup"],
      "description": "Pack name. One of: generic.terminal, apt, cargo, npm, pytest,\ngcc, make, cleanup."},
    "activate": {"type": "boolean", "default": false,
      "description": "When true, promote the pack's rules to Active and activate them\nin `scope` so they take effect immediately. CONDITIONAL contract:\nactivate=true REQUIRES `scope`; activate=false (the default)\nignores `scope`."},
    "scope": {"anyOf": [{"$ref": "#/$defs/McpActivationScope"}, {"type": "null"}],
      "description": "Activation scope. REQUIRED when activate=true (no default; an\nomitted scope with activate=true is rejected with a scope-required\nerror, never silently widened to global). Leave it out when\nactivate=false. `{ \"kind\": \"global\" }` is the usual choice for a\nsingle agent watching its own commands."}
  },
  "required": ["pack"]
})json";

// Unlike activation, version is required and cannot be null, in line with the plain uint32 member
// of McpRegistryDeactivateParams.
constexpr std::string_view kRegistryDeactivateSchema = R"json({
  "type": "object",
  "description": "MCP-facing parameters for `registry_deactivate`.",
  "properties": {
    "rule_id": {"type": "string"},
    "version": {"type": "integer", "format": "uint32", "minimum": 0},
    "scope": {"$ref": "#/$defs/McpActivationScope",
      "description": "REQUIRED scope (CW42c/CW42d). No default and it is in the schema\n`required[]`: an omitted scope is rejected. MUST match the scope\nused at activation; deactivating with a different scope will not\nclose the previously-opened activation row. Use\n`{ \"kind\": \"global\" }` to close a global activation."}
  },
  "required": ["rule_id", "version", "scope"]
})json";

// The id of a scoped kind: required, then parsed under "scope.{field}".
template <class Kind, class Make>
std::expected<core::ActivationScope, McpError> scoped(std::string_view kind, std::string_view field,
                                                      const std::optional<std::string>& text, Make make) {
    // A missing id is reported with both the kind and the field. For example, kind "job" without
    // job_id gives "scope.kind=job requires scope.job_id".
    if (!text)
        return std::unexpected(
            McpError::invalid_params(fmt::format("scope.kind={} requires scope.{}", kind, field)));
    // The path "scope.{field}" is passed so the parser's error names the nested location. That
    // error text is then wrapped as invalid params.
    auto id = parse_typed_id<Kind>(fmt::format("scope.{}", field), *text);
    if (!id) return std::unexpected(McpError::invalid_params(std::move(id.error())));
    // make wraps the parsed id in the matching alternative, such as S::Bucket, which then becomes
    // the ActivationScope returned.
    return core::ActivationScope{make(*id)};
}

// An absent scope converts to an empty optional with no error. A present one goes through
// into_ipc_scope, and its error passes through unchanged.
std::expected<std::optional<core::ActivationScope>, McpError> optional_scope(
    const std::optional<McpActivationScope>& scope) {
    if (!scope) return std::optional<core::ActivationScope>();
    auto converted = scope->into_ipc_scope();
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<core::ActivationScope>(std::move(*converted));
}

}  // namespace

// Pairs the definition's name with its schema text, for the tool schemas that reference it.
SchemaDef McpActivationScope::schema_def() {
    return SchemaDef{"McpActivationScope", kActivationScopeSchema};
}

// Kinds are compared exactly, so case matters: "Global" or an empty kind falls through to the
// final error. Ids that belong to other kinds are ignored; kind "global" with a bucket_id set
// still yields Global.
std::expected<core::ActivationScope, McpError> McpActivationScope::into_ipc_scope() const {
    using S = core::ActivationScope;
    if (kind == "global") return S{S::Global{}};
    if (kind == "bucket")
        return scoped<core::BucketIdKind>(kind, "bucket_id", bucket_id,
                                          [](auto id) { return S::Bucket{id}; });
    if (kind == "job")
        return scoped<core::JobIdKind>(kind, "job_id", job_id, [](auto id) { return S::Job{id}; });
    if (kind == "probe")
        return scoped<core::ProbeIdKind>(kind, "probe_id", probe_id, [](auto id) { return S::Probe{id}; });
    return std::unexpected(
        McpError::invalid_params(fmt::format("scope.kind '{}' is not one of global|bucket|job|probe", kind)));
}

// Function-local static, so the schema is published on the first call, with initialisation safe
// across threads under C++ rules. Later calls return it by value.
Schema McpRegistryActivateParams::schema() {
    static const Schema schema = publish_schema("McpRegistryActivateParams", kRegistryActivateSchema,
                                                {McpActivationScope::schema_def()});
    return schema;
}
Schema McpRegistryImportPackParams::schema() {
    static const Schema schema = publish_schema("McpRegistryImportPackParams", kRegistryImportPackSchema,
                                                {McpActivationScope::schema_def()});
    return schema;
}
Schema McpRegistryDeactivateParams::schema() {
    static const Schema schema = publish_schema("McpRegistryDeactivateParams", kRegistryDeactivateSchema,
                                                {McpActivationScope::schema_def()});
    return schema;
}

// Only the scope is checked. rule_id and version are passed on as given, and a missing version
// stays empty.
std::expected<ipc::RegistryActivateParams, McpError> McpRegistryActivateParams::into_ipc() const {
    auto converted = scope.into_ipc_scope();
    if (!converted) return std::unexpected(std::move(converted.error()));
    return ipc::RegistryActivateParams{rule_id, version, std::move(*converted)};
}

// A scope given alongside activate=false is still converted, so an invalid one fails the whole
// call.
std::expected<ipc::RegistryImportPackParams, McpError> McpRegistryImportPackParams::into_ipc() const {
    auto converted = optional_scope(scope);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return ipc::RegistryImportPackParams{pack, activate, std::move(*converted)};
}

// The same conversion as activation, except that version is always present here.
std::expected<ipc::RegistryDeactivateParams, McpError> McpRegistryDeactivateParams::into_ipc() const {
    auto converted = scope.into_ipc_scope();
    if (!converted) return std::unexpected(std::move(converted.error()));
    return ipc::RegistryDeactivateParams{rule_id, version, std::move(*converted)};
}

}  // namespace cw::mcp::tools
