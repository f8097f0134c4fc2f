#pragma once
// Input schemas (JSON Schema draft 2020-12) of the argument records. Each record's schema is literal
// JSON written beside its reader; publishing adds `title`, `$schema` and the `$defs` of its
// sub-records and puts the keys of every object in ascending byte order. A published schema is made
// once per record and shared read-only by every tool record that carries it.

#include <initializer_list>
#include <memory>
#include <string_view>

#include "json/value.h"

namespace cw::mcp::tools {

using Schema = std::shared_ptr<const json::Value>;

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

/// A sub-record kept under `$defs`: its schema name and literal schema.
struct SchemaDef {
    std::string_view name;
    std::string_view literal;
};

/// The root schema of a record: its literal object schema, `title` (the record's schema name),
/// `$schema`, and `$defs` when it has sub-records. A literal that is not a JSON object is a fault of
/// this program: it stops with "failed to serialize schema".
Schema publish_schema(std::string_view title, std::string_view literal,
                      std::initializer_list<SchemaDef> defs);

/// {"properties":{},"type":"object"}, made anew for each record of a tool without arguments.
Schema empty_input_schema();

}  // namespace cw::mcp::tools
