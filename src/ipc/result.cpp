#include "ipc/result.h"

namespace cw::ipc {

void write_error(WireWriter& out, const IpcError& error) {
    out.raw("{\"code\":\"");
    out.raw(error_code_word(error.code));
    out.raw("\",\"message\":");
    out.string(error.message);
    out.raw('}');
}

void write_response_envelope(WireWriter& out, const ResponseEnvelope& envelope) {
    out.raw("{\"correlation_id\":");
    out.u64(envelope.correlation_id);
    out.raw(",\"result\":");
    if (envelope.result) {
        out.raw("{\"kind\":\"ok\",\"response\":");
        serialize_response(out, *envelope.result);
    } else {
        out.raw("{\"kind\":\"err\",\"error\":");
        write_error(out, envelope.result.error());
    }
    out.raw("}}");
}

std::expected<std::string, IpcError> response_envelope_json(const ResponseEnvelope& envelope) {
    WireWriter out;
    write_response_envelope(out, envelope);
    if (out.failed()) return std::unexpected(IpcError{IpcErrorCode::Internal, "serialize: " + *out.error()});
    return out.take();
}

WireRead<IpcError> read_error(const json::Value& value) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, "struct IpcError"));
    IpcError error;
    auto code_index = find_member(value, "code");
    if (!code_index) return std::unexpected(code_index.error());
    if (!*code_index) return std::unexpected(missing_field("code"));
    const json::Value& code = wire_value::object_at(value, **code_index);
    auto word = wire_value::as_string(code);
    if (!word) return std::unexpected(within("code", invalid_type(code, "an error code word")));
    auto parsed = error_code_from_word(*word);
    if (!parsed) return std::unexpected(within("code", unknown_variant(*word, kIpcErrorCodeWords)));
    error.code = *parsed;
    auto message_index = find_member(value, "message");
    if (!message_index) return std::unexpected(message_index.error());
    if (!*message_index) return std::unexpected(missing_field("message"));
    auto message = Wire<std::string>::read(wire_value::object_at(value, **message_index));
    if (!message) return std::unexpected(within("message", std::move(message.error())));
    error.message = std::move(*message);
    return error;
}

namespace {

WireRead<IpcResult> read_result(const json::Value& value) {
    if (!wire_value::is_object(value))
        return std::unexpected(invalid_type(value, "internally tagged enum IpcResult"));
    auto kind_index = find_member(value, "kind");
    if (!kind_index) return std::unexpected(kind_index.error());
    if (!*kind_index) return std::unexpected(missing_field("kind"));
    const json::Value& kind = wire_value::object_at(value, **kind_index);
    auto word = wire_value::as_string(kind);
    if (!word) return std::unexpected(within("kind", invalid_type(kind, "a result kind")));
    static constexpr std::array<std::string_view, 2> kKinds = {"ok", "err"};
    const bool ok = *word == "ok";
    if (!ok && *word != "err") return std::unexpected(unknown_variant(*word, kKinds));
    const std::string_view key = ok ? "response" : "error";
    auto index = find_member(value, key);
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::unexpected(missing_field(key));
    const json::Value& inner = wire_value::object_at(value, **index);
    if (ok) {
        auto response = read_response(inner);
        if (!response) return std::unexpected(within(key, std::move(response.error())));
        return IpcResult(std::move(*response));
    }
    auto error = read_error(inner);
    if (!error) return std::unexpected(within(key, std::move(error.error())));
    return IpcResult(std::unexpect, std::move(*error));
}

}  // namespace

WireRead<ResponseEnvelope> read_response_envelope(const json::Value& value) {
    if (!wire_value::is_object(value)) return std::unexpected(invalid_type(value, "struct ResponseEnvelope"));
    ResponseEnvelope envelope;
    auto id_index = find_member(value, "correlation_id");
    if (!id_index) return std::unexpected(id_index.error());
    if (!*id_index) return std::unexpected(missing_field("correlation_id"));
    auto id = Wire<std::uint64_t>::read(wire_value::object_at(value, **id_index));
    if (!id) return std::unexpected(within("correlation_id", std::move(id.error())));
    envelope.correlation_id = *id;
    auto result_index = find_member(value, "result");
    if (!result_index) return std::unexpected(result_index.error());
    if (!*result_index) return std::unexpected(missing_field("result"));
    auto result = read_result(wire_value::object_at(value, **result_index));
    if (!result) return std::unexpected(within("result", std::move(result.error())));
    envelope.result = std::move(*result);
    return envelope;
}

}  // namespace cw::ipc
