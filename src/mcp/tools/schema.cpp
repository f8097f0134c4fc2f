/*
 * Turns the literal JSON schemas into shared, read-only values. Each literal is parsed and must be
 * an object; otherwise the process prints the parser's message and aborts. A root also gets a
 * title, the dialect URI and a `$defs` object of parsed sub-schemas, and is then passed through
 * `canonical` before being shared.
 */
#include "mcp/tools/schema.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "mcp/tools/arguments.h"

namespace cw::mcp::tools {

namespace {

[[noreturn]] void schema_fault(std::string_view what) {
    std::fprintf(stderr, "cinderwick-mcp: failed to serialize schema: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
}

json::Value object_literal(std::string_view literal) {
    auto value = json::parse(literal);
    if (!value) schema_fault(fmt::format("{}", value.error()));
    if (!value->is_object()) schema_fault("Schema serialization produced non-object value");
    return std::move(*value);
}

}  // namespace

Schema publish_schema(std::string_view title, std::string_view literal,
                      std::initializer_list<SchemaDef> defs) {
    json::Value root = object_literal(literal);
    // A title written in the literal wins over the one passed in, while `$schema` is always
    // overwritten.
    if (!root.find("title")) root.set("title", json::Value(title));
    root.set("$schema", json::Value(kSchemaDialect));
    if (defs.size() > 0) {
        json::Value definitions(json::Object{});
        for (const SchemaDef& def : defs) definitions.set(std::string(def.name), object_literal(def.literal));
        root.set("$defs", std::move(definitions));
    }
    return std::make_shared<const json::Value>(canonical(std::move(root)));
}

// Built member by member rather than parsed, so it skips `canonical`; its two keys are inserted in
// ascending order.
Schema empty_input_schema() {
    json::Value schema(json::Object{});
    schema.set("properties", json::Value(json::Object{}));
    schema.set("type", json::Value("object"));
    return std::make_shared<const json::Value>(std::move(schema));
}

}  // namespace cw::mcp::tools
