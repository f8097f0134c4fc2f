/*
 * Sorts one stdio line into a JSON-RPC message and builds the answer lines. `read_message` parses
 * the line, and if that fails it tries once more with a refused number id swapped for 0. It then
 * checks the version, the id's type, the method and the params, in that order, and the first
 * failure becomes an Invalid message. `id_span_of` finds the id's bytes in the raw line, so
 * answers can echo the id exactly as the client wrote it. The writers put that id text in raw,
 * with `write_head` opening each answer object.
 */
#include "mcp/jsonrpc.h"

#include <limits>
#include <optional>

#include "json/reader.h"
#include "json/writer.h"

namespace cw::mcp::jsonrpc {
namespace {

// Defaults answer with a null id, for failures found before any id could be read.
Message invalid(std::int64_t code, std::string message, json::Value id = nullptr,
                std::string id_text = "null") {
    Message out;
    out.kind = Message::Kind::Invalid;
    out.id = std::move(id);
    out.id_text = std::move(id_text);
    out.error = McpError{code, std::move(message), std::nullopt};
    return out;
}

/// Where the first "id" member's value of a top-level object stands in the line, by the grammar alone
/// (numbers are not computed); none when the line is no object or has no id.
struct IdSpan {
    std::size_t start = 0;
    std::size_t size = 0;
};

// Skips each member's value with the reader and returns the first member named "id", even when a
// later one exists.
std::optional<IdSpan> id_span_of(std::string_view line) {
    json::Reader reader(line);
    if (reader.peek() != '{' || !reader.enter()) return std::nullopt;
    json::Cursor cursor;
    bool more = false;
    std::string_view key;
    while (reader.next_member(cursor, more, key) && more) {
        const bool is_id = key == "id";
        (void)reader.peek();  // to the value's first byte
        const std::size_t start = reader.index();
        // A value that cannot be skipped stops the walk, so an id after a broken member is not
        // found.
        if (!reader.skip_value()) break;
        if (is_id) return IdSpan{start, reader.index() - start};
    }
    return std::nullopt;
}

/// The id's spelling as written, which a parsed value may not keep (a number beyond 64 bits, 1.0).
std::string id_text_of(std::string_view line) {
    const auto span = id_span_of(line);
    // An id written as 1.0 comes back as "1.0", not as a parsed value's re-printed text.
    return span ? std::string(line.substr(span->start, span->size)) : std::string("null");
}

/// A number id beyond the range of a double is valid JSON that no value holds: the message is read
/// with 0 standing in for it, and the id keeps its text. None when the line has no such id.
std::optional<json::Value> read_with_unrepresentable_id(std::string_view line) {
    const auto span = id_span_of(line);
    if (!span || span->size == 0) return std::nullopt;
    const std::string_view id = line.substr(span->start, span->size);
    // Only an id that starts like a number can be the refused one; a broken string id gives none
    // here.
    if (id.front() != '-' && (id.front() < '0' || id.front() > '9')) return std::nullopt;
    if (json::parse(id)) return std::nullopt;  // the number itself reads: the failure is elsewhere
    // Splices "0" where the id's bytes were, e.g. {"id":<refused number>,"method":"m"} becomes
    // {"id":0,"method":"m"}, keeping every other byte.
    std::string stand_in(line.substr(0, span->start));
    stand_in += '0';
    stand_in += line.substr(span->start + span->size);
    auto parsed = json::parse(stand_in);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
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
    bool unrepresentable_id = false;
    // The fallback runs only when the plain parse fails, and if it also fails, the parse-error
    // text below still comes from the first parse.
    if (!parsed) {
        if (auto read = read_with_unrepresentable_id(line)) {
            parsed = std::move(*read);
            unrepresentable_id = true;
        }
    }
    if (!parsed) return invalid(error_code::parse_error, "Parse error: " + parsed.error().display());
    if (parsed->is_array())
        return invalid(error_code::invalid_request, "Invalid Request: batches are not supported");
    if (!parsed->is_object()) return invalid(error_code::invalid_request, "Invalid Request: not an object");

    // An id of the wrong type (an object, an array, a bool) is answered with null and "null" text.
    const json::Value* id = parsed->find("id");
    const bool usable_id = id != nullptr && is_id(*id);
    json::Value answer_id = usable_id ? *id : json::Value(nullptr);
    std::string answer_text = usable_id ? id_text_of(line) : std::string("null");
    // The 0 put in by the fallback becomes the infinity of the written sign, so the value cannot
    // be taken for a real id of 0.
    if (unrepresentable_id) {
        const bool negative = answer_text.front() == '-';
        answer_id = json::Value(negative ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity());
    }
    const json::Value* version = parsed->find("jsonrpc");
    // Checked before the id's type, so a wrong version is answered with the id when it is usable.
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
        return invalid(error_code::invalid_request, "Invalid Request: \"jsonrpc\" must be \"2.0\"", answer_id,
                       answer_text);
    }
    // This error keeps the default null id, since the id itself is what is refused.
    if (id != nullptr && !is_id(*id)) {
        return invalid(error_code::invalid_request, "Invalid Request: id must be a string, a number or null");
    }
    const json::Value* method = parsed->find("method");
    if (method == nullptr) {
        // With no method, an id and a result or error member make a response, which carries no
        // method or params; without an id it is invalid.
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
    // A present id, even null, makes a request; only a missing one makes a notification.
    out.kind = id != nullptr ? Message::Kind::Request : Message::Kind::Notification;
    // The key of an id beyond the double range is its text: no value's compact text spells one.
    out.key = unrepresentable_id ? answer_text : id_key(answer_id);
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
    // The result text goes in unchecked, so the caller must pass well-formed JSON.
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
    // The "data" member is written only when the error has data.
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

// Compact text keeps types apart: the string "1" keys as "\"1\"" and the number 1 as 1.
std::string id_key(const json::Value& id) {
    return json::to_text(id);
}

}  // namespace cw::mcp::jsonrpc
