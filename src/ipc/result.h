#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/error_code.h"
#include "ipc/response.h"
#include "json/decode_error.h"
#include "json/record.h"

namespace cw::ipc {

/// The outcome of one request: ok with its response record, or err with a code and a message.
/// Written internally tagged by "kind" ("ok" + "response", "err" + "error").
using IpcResult = std::expected<IpcResponse, IpcError>;

/// The JSON form of an `IpcResult`: {"kind":"ok","response":{...}} or {"kind":"err","error":{...}}, the
/// tag first; on reading the tag may stand anywhere and other keys are skipped.
struct IpcResultCodec : json::CodecBase {
    static bool read(json::Reader& r, IpcResult& out);
    static bool read(json::Context& c, const json::Value& v, IpcResult& out);
    static void write(json::Writer& w, const IpcResult& result);
};

/// One reply: the request's correlation id (0 when the request could not be decoded) and its result.
struct ResponseEnvelope {
    std::uint64_t correlation_id = 0;
    IpcResult result;
};

template <std::same_as<ResponseEnvelope> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("ResponseEnvelope", json::field<&R::correlation_id>("correlation_id"),
                           json::field<&R::result>("result", IpcResultCodec{}));
}

/// Writes the envelope as compact JSON into `out`; a value that cannot be written leaves `out` failed.
void write_response_envelope(json::Writer& out, const ResponseEnvelope& envelope);

/// The envelope as compact JSON, or {internal, "serialize: {}"} when a value cannot be written.
std::expected<std::string, IpcError> response_envelope_json(const ResponseEnvelope& envelope);

/// Writes an `IpcError` object ("code", then "message").
void write_error(json::Writer& out, const IpcError& error);
std::expected<IpcError, json::DecodeError> read_error(const json::Value& value);

}  // namespace cw::ipc
