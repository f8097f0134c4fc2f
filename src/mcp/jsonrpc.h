#pragma once

// JSON-RPC 2.0 messages as the adapter reads and writes them over stdio: one message per line.
// Reading sorts a line into a request, a notification, a response (the adapter sends no requests, so
// it ignores them) or an invalid message with the error the protocol answers and the id to answer.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "mcp/mcp_error.h"

namespace cw::mcp::jsonrpc {

struct Message {
    enum class Kind { Request, Notification, Response, Invalid };
    Kind kind = Kind::Invalid;
    /// Request: the id as sent (string, number or null; a number beyond the double range as the infinity
    /// of its sign); Invalid: the id when it could be read, else null.
    json::Value id;
    /// The id's JSON text exactly as the message wrote it (answers echo it byte for byte); "null" when
    /// there is none.
    std::string id_text = "null";
    /// Request: what tells its id apart from the others in flight (`id_key`, or the text of an id no
    /// value holds).
    std::string key;
    std::string method;
    /// Absent when the message has no `params`.
    std::optional<json::Value> params;
    /// Invalid: -32700 for a line that is not JSON, -32600 for JSON that is no message.
    McpError error;
};

Message read_message(std::string_view line);

/// `{"jsonrpc":"2.0","id":…,"result":…}` with the id's and the result's JSON text as given.
std::string result_line(std::string_view id_text, std::string_view result_json);
/// `{"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…[,"data":…]}}` with the id's JSON text as given.
std::string error_line(std::string_view id_text, const McpError& error);
/// `{"jsonrpc":"2.0","method":…,"params":…}`.
std::string notification_line(std::string_view method, const json::Value& params);

/// A key that tells two ids apart (the id's compact JSON text).
std::string id_key(const json::Value& id);

}  // namespace cw::mcp::jsonrpc
