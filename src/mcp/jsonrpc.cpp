#include "mcp/jsonrpc.h"

#include "json/reader.h"
#include "json/writer.h"

namespace cw::mcp::jsonrpc {
namespace {

Message invalid(std::int64_t code, std::string message, json::Value id = nullptr,
                std::string id_text = "null") {
    Message out;
    out.kind = Message::Kind::Invalid;
    out.id = std::move(id);
    out.id_text = std::move(id_text);
    out.error = McpError{code, std::move(message), std::nullopt};
    return out;
}

/// The text of the first "id" member of the top-level object of a line that parsed as one; the number
/// or string spelling as written, which a parsed value may not keep (a number beyond 64 bits, 1.0).
std::string id_text_of(std::string_view line) {
    json::Reader reader(line);
    if (reader.peek() != '{' || !reader.enter()) return "null";
    json::Cursor cursor;
    bool more = false;
    std::string_view key;
    while (reader.next_member(cursor, more, key) && more) {
        const bool is_id = key == "id";
        (void)reader.peek();  // to the value's first byte
        const std::size_t start = reader.index();
        if (!reader.skip_value()) break;
        if (is_id) return std::string(line.substr(start, reader.index() - start));
    }
    return "null";
}

bool is_id(const json::Value& value) {
    return value.is_string() || value.is_number() || value.is_null();
}

void write_head(json::Writer& writer, std::string_view id_text) {
    writer.begin_object();
    writer.key("jsonrpc");
    writer.string("2.0");
    writer.key("id");
    writer.raw(id_text);
}

}  // namespace

Message read_message(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed) return invalid(error_code::parse_error, "Parse error: " + parsed.error().display());
    if (parsed->is_array())
        return invalid(error_code::invalid_request, "Invalid Request: batches are not supported");
    if (!parsed->is_object()) return invalid(error_code::invalid_request, "Invalid Request: not an object");

    const json::Value* id = parsed->find("id");
    const bool usable_id = id != nullptr && is_id(*id);
    json::Value answer_id = usable_id ? *id : json::Value(nullptr);
    std::string answer_text = usable_id ? id_text_of(line) : std::string("null");
    const json::Value* version = parsed->find("jsonrpc");
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
        return invalid(error_code::invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"", answer_id,
                       answer_text);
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
            response.id_text = std::move(answer_text);
            return response;
        }
        return invalid(error_code::invalid_request, "Invalid Request: no method", answer_id, answer_text);
    }
    if (!method->is_string()) {
        return invalid(error_code::invalid_request, "Invalid Request: method must be a string", answer_id,
                       answer_text);
    }
    const json::Value* params = parsed->find("params");
    if (params != nullptr && !params->is_object() && !params->is_array()) {
        return invalid(error_code::invalid_request, "Invalid Request: params must be an object or an array",
                       answer_id, answer_text);
    }
    Message out;
    out.kind = id != nullptr ? Message::Kind::Request : Message::Kind::Notification;
    out.id = std::move(answer_id);
    out.id_text = std::move(answer_text);
    out.method = method->as_string();
    if (params != nullptr) out.params = *params;
    return out;
}

std::string result_line(std::string_view id_text, std::string_view result_json) {
    json::Writer writer;
    write_head(writer, id_text);
    writer.key("result");
    writer.raw(result_json);
    writer.end_object();
    return writer.take();
}

std::string error_line(std::string_view id_text, const McpError& error) {
    json::Writer writer;
    write_head(writer, id_text);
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
