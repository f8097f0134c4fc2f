#pragma once
// The request envelope: a correlation id chosen by the client and one IpcRequest. `decode` is the
// daemon's reader of one frame's payload; `encode` writes the compact bytes both clients send.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "ipc/request.h"
#include "json/decode_error.h"
#include "json/record.h"

namespace cw::ipc {

/// The one failure of request reading (the JSON kit's): message, line and column; displays as
/// "{message} at line {l} column {c}".
using DecodeError = json::DecodeError;

/// What a client failed to write (only a path that is not valid UTF-8 can fail); nothing is sent.
struct EncodeError {
    std::string message;
    /// The text shown to the user: the message itself.
    const std::string& display() const { return message; }
    bool operator==(const EncodeError&) const = default;
};

/// One request frame. Reading is strict (grammar, names, kinds), ignores keys it does not know (their
/// values skipped at any depth), and ends at the first fault with one DecodeError whose text the daemon
/// sends back after "decode: ".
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

template <std::same_as<RequestEnvelope> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("RequestEnvelope", json::field<&R::correlation_id>("correlation_id"),
                           json::field<&R::request>("request"));
}

/// The two payloads that stand in the programs as ready texts (what `encode` gives for id 0).
inline constexpr std::string_view kHealthProbePayload =
    R"({"correlation_id":0,"request":{"method":"health"}})";
inline constexpr std::string_view kShutdownPayload =
    R"({"correlation_id":0,"request":{"method":"shutdown"}})";

}  // namespace cw::ipc
