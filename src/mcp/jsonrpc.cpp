#include "mcp/jsonrpc.h"

#include "json/reader.h"
#include "json/writer.h"

namespace cw::mcp::jsonrpc {
namespace {

Message invalid(std::int64_t code, std::string message, json::Value id = nullptr) {
    Message out;
    out.kind = Message::Kind::Invalid;
    out.id = std::move(id);
    out.error = McpError{code, std::move(message), std::nullopt};
    return out;
}

bool is_id(const json::Value& value) {
    return value.is_string() || value.is_number() || value.is_null();
}

void write_head(json::Writer& writer, const json::Value& id) {
    writer.begin_object();
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("id");
    writer.value(id);
}

}  // namespace

Message read_message(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return invalid(error_code::parse_error, "Parse error: " + parsed.error().display());
    if (parsed->is_array())
        return invalid(error_code::invalid_request, "Invalid Request: batches are not supported");
    if (!parsed->is_object()) return invalid(error_code::invalid_request, "Invalid Request: not an object");

    const json::Value* id = parsed->find("id");
    json::Value answer_id = (id != nullptr && is_id(*id)) ? *id : json::Value(nullptr);
    const json::Value* version = parsed->find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
        return invalid(error_code::invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"",
                       answer_id);
    }
    if (id != nullptr && !is_id(*id)) {
        return invalid(error_code::invalid_request, "Invalid Request: id must be a string, a number or null");
    }
    const json::Value* method = parsed->find("method");
    if (method == nullptr) {
        if (id != nullptr && (parsed->find("result") != nullptr || parsed->find("error") != nullptr)) {
            Message response;
            response.kind = Message::Kind::Response;
            response.id = std::move(answer_id);
            return response;
        }
        return invalid(error_code::invalid_request, "Invalid Request: no method", answer_id);
    }
    if (!method->is_string()) {
        return invalid(error_code::invalid_request, "Invalid Request: method must be a string", answer_id);
    }
    const json::Value* params = parsed->find("params");
    if (params != nullptr && !params->is_object() && !params->is_array()) {
        return invalid(error_code::invalid_request, "Invalid Request: params must be an object or an array",
                       answer_id);
    }
    Message out;
    out.kind = id != nullptr ? Message::Kind::Request : Message::Kind::Notification;
    out.id = std::move(answer_id);
    out.method = method->as_string();
    if (params != nullptr) out.params = *params;
    return out;
}

std::string result_line(const json::Value& id, std::string_view result_json) {
    json::Writer writer;
    write_head(writer, id);
    writer.key("result");
    writer.raw(result_json);
    writer.end_object();
    return writer.take();
}

std::string error_line(const json::Value& id, const McpError& error) {
    json::Writer writer;
    write_head(writer, id);
    writer.key("error");
    writer.begin_object();
    writer.key("code");
    writer.signed_integer(error.code);
    writer.key("message");
    writer.string(error.message);
    if (error.data) {
        writer.key("data");
        writer.value(*error.data);
    }
    writer.end_object();
    writer.end_object();
    return writer.take();
}

std::string notification_line(std::string_view method, const json::Value& params) {
    json::Writer writer;
    writer.begin_object();
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("method");
    writer.string(method);
    writer.key("params");
    writer.value(params);
    writer.end_object();
    return writer.take();
}

std::string id_key(const json::Value& id) {
    return json::to_text(id);
}

}  // namespace cw::mcp::jsonrpc
