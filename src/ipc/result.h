#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ipc/error_code.h"
#include "ipc/response.h"

namespace cw::ipc {

/// The outcome of one request: ok with its response record, or err with a code and a message.
/// Written internally tagged by "kind" ("ok" + "response", "err" + "error").
using IpcResult = std::expected<IpcResponse, IpcError>;

/// One reply: the request's correlation id (0 when the request could not be decoded) and its result.
struct ResponseEnvelope {
    std::uint64_t correlation_id = 0;
    IpcResult result;
};

/// Writes the envelope as compact JSON into `out`; a value that cannot be written leaves `out` failed.
void write_response_envelope(WireWriter& out, const ResponseEnvelope& envelope);

/// The envelope as compact JSON, or {internal, "serialize: {}"} when a value cannot be written.
std::expected<std::string, IpcError> response_envelope_json(const ResponseEnvelope& envelope);

/// Reads an envelope from a JSON value: tags anywhere, unknown keys skipped, absent and null alike.
WireRead<ResponseEnvelope> read_response_envelope(const json::Value& value);

/// Writes an `IpcError` object ("code", then "message").
void write_error(WireWriter& out, const IpcError& error);
WireRead<IpcError> read_error(const json::Value& value);

}  // namespace cw::ipc
