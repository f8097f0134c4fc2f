#pragma once

// The sorted objects of the adapter's error data: a `ResultObject` keeps its members in ascending byte
// order of their keys whatever order they are put in (putting a key again replaces its value); and the
// endpoint object a daemon status carries.

#include <string>
#include <string_view>

#include "json/value.h"
#include "supervisor/locations.h"

namespace cw::mcp::result_json {

/// A JSON object whose members are kept sorted by key (bytewise; a prefix sorts first).
class ResultObject {
  public:
    ResultObject() : value_(json::Object{}) {}

    /// Puts `value` under `key`, replacing an earlier value of the same key.
    void put(std::string_view key, json::Value value);
    const json::Value* find(std::string_view key) const { return value_.find(key); }
    std::size_t size() const { return value_.as_object().size(); }

    const json::Value& value() const& { return value_; }
    json::Value take() && { return std::move(value_); }
    /// Compact text, members in key order.
    std::string text() const;

  private:
    json::Value value_;
};

void insert_str(ResultObject& object, std::string_view key, std::string_view value);

/// {"kind":"windows_pipe","name"} or {"kind":"unix_socket","path"}.
json::Value endpoint_value(const supervisor::EndpointKind& endpoint);

}  // namespace cw::mcp::result_json
