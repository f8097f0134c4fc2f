#pragma once
// The request envelope: a correlation id chosen by the client and one IpcRequest. `decode` is the
// daemon's reader of one frame's payload; `encode` writes the compact bytes both clients send.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ipc/request.h"
#include "ipc/request_reader.h"

namespace cw::ipc {

/// What a client failed to write (only a path that is not valid UTF-8 can fail); nothing is sent.
struct EncodeError {
    std::string message;
    bool operator==(const EncodeError&) const = default;
};

/// One request frame. Reading is strict (grammar, names, kinds), ignores keys it does not know, and ends
/// at the first fault with one DecodeError whose text the daemon sends back after "decode: ".
struct RequestEnvelope {
    std::uint64_t correlation_id = 0;
    IpcRequest request;

    /// Reads the whole payload: whitespace may surround the envelope, nothing else.
    static std::expected<RequestEnvelope, DecodeError> decode(std::string_view payload);
    /// Compact JSON: {"correlation_id":N,"request":{"method":"...","params":{...}}}.
    static std::expected<std::string, EncodeError> encode(std::uint64_t correlation_id,
                                                          const IpcRequest& request);

    bool operator==(const RequestEnvelope&) const = default;
};

/// The two payloads that stand in the programs as ready texts (what `encode` gives for id 0).
inline constexpr std::string_view kHealthProbePayload =
    R"({"correlation_id":0,"request":{"method":"health"}})";
inline constexpr std::string_view kShutdownPayload =
    R"({"correlation_id":0,"request":{"method":"shutdown"}})";

namespace wire {
/// The request value on its own (object or array form), as the envelope reader meets it.
Read<IpcRequest> read_request(TextIn& in);
}  // namespace wire

}  // namespace cw::ipc
