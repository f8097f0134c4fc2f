/*
 * Publishes the JSON Schema of the shared optional `limit` argument for the list snapshot tools.
 * The schema is built on the first call to `schema()` and reused after that. The adapter passes
 * the limit to the daemon without clamping it.
 */
#include "mcp/tools/list_limit.h"

namespace cw::mcp::tools {

namespace {
// The format `uint` here goes with the `json::usize` marker on the `limit` field of the record.
constexpr std::string_view kListLimitSchema = R"json({
  "type": "object",
  "description": "Shared `limit` param for the bounded list snapshots (`runtime_state`,\n`probe_list`, `registry_list_active`). Clamped daemon-side to\n`MAX_LIST_LIMIT`.",
  "properties": {
    "limit": {"type": ["integer", "null"], "format": "uint", "minimum": 0, "default": null,
      "description": "Max rows per list (each of runtime_state's three vecs bounds\nindependently). Omit for the daemon default/cap. Over-cap sets the\nresponse `truncated` flag."}
  }
})json";
}  // namespace

Schema McpListLimitParams::schema() {
    static const Schema schema = publish_schema("McpListLimitParams", kListLimitSchema, {});
    return schema;
}

}  // namespace cw::mcp::tools
