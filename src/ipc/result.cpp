/*
 * Converts IpcResult, the std::expected of a response or an error, to and from JSON. Reading
 * parses into a private ResultBody variant, whose "kind" tag picks OkBody or ErrBody, and take
 * then moves the payload into the IpcResult. Writing skips the variant and emits the object by
 * hand from the IpcResult itself. The file also holds thin wrappers that write and read IpcError
 * and ResponseEnvelope, and response_envelope_json, which turns a writer failure into an Internal
 * error.
 */
#include "ipc/result.h"

#include "ipc/codecs.h"

namespace cw::ipc {
namespace {

// The two shapes of a result, read as an internally tagged value and then moved into the IpcResult.
struct OkBody {
    IpcResponse response;
};
struct ErrBody {
    IpcError error;
};
// Deriving from the variant gives a distinct type that json_tagged can be declared for, while the
// using-declaration keeps the variant constructors.
struct ResultBody : std::variant<OkBody, ErrBody> {
    using variant::variant;
};

constexpr auto json_record(std::type_identity<OkBody>) {
    return json::record<OkBody>("Ok", json::field<&OkBody::response>("response"));
}
constexpr auto json_record(std::type_identity<ErrBody>) {
    return json::record<ErrBody>("Err", json::field<&ErrBody::error>("error"));
}
// The tag key is "kind"; the word "ok" selects the record named "Ok" and "err" the record named
// "Err".
constexpr auto json_tagged(std::type_identity<ResultBody>) {
    return json::tagged<ResultBody>("IpcResult", "kind", json::VariantName{"ok", "Ok"},
                                    json::VariantName{"err", "Err"});
}

// Moves out of body, so body must not be used afterwards; out is overwritten in either branch.
void take(ResultBody& body, IpcResult& out) {
    if (auto* ok = std::get_if<OkBody>(&body)) {
        out = std::move(ok->response);
    } else {
        out = std::unexpected(std::move(std::get<ErrBody>(body).error));
    }
}

}  // namespace

bool IpcResultCodec::read(json::Reader& r, IpcResult& out) {
    ResultBody body;
    // On a decode failure out is left as it was and false is returned.
    if (!json::read(r, body)) return false;
    take(body, out);
    return true;
}

bool IpcResultCodec::read(json::Context& c, const json::Value& v, IpcResult& out) {
    ResultBody body;
    if (!json::codec_t<ResultBody>::read(c, v, body)) return false;
    take(body, out);
    return true;
}

// Written by hand: wrapping the result in a ResultBody would copy every event of the reply.
void IpcResultCodec::write(json::Writer& w, const IpcResult& result) {
    w.begin_object();
    w.key("kind");
    // "kind" is written first, before the payload key.
    if (result) {
        w.string("ok");
        w.key("response");
        serialize_response(w, *result);
    } else {
        w.string("err");
        w.key("error");
        write_error(w, result.error());
    }
    w.end_object();
}

void write_error(json::Writer& out, const IpcError& error) {
    json::write(out, error);
}

std::expected<IpcError, json::DecodeError> read_error(const json::Value& value) {
    return json::decode_value<IpcError>(value);
}

void write_response_envelope(json::Writer& out, const ResponseEnvelope& envelope) {
    json::write(out, envelope);
}

std::expected<std::string, IpcError> response_envelope_json(const ResponseEnvelope& envelope) {
    json::Writer out(wire_write_options());
    write_response_envelope(out, envelope);
    // The writer's message is prefixed, so a writer error "x" comes back as {Internal, "serialize:
    // x"}.
    if (out.error()) return std::unexpected(IpcError{IpcErrorCode::Internal, "serialize: " + *out.error()});
    return out.take();
}

}  // namespace cw::ipc
