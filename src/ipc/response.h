#pragma once

// The successful answer to one request: one variant per request method, in method index order.

#include <array>
#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ipc/request_method.h"
#include "ipc/response_audit.h"
#include "ipc/response_bucket.h"
#include "ipc/response_command.h"
#include "ipc/response_file.h"
#include "ipc/response_probe.h"
#include "ipc/response_registry.h"
#include "ipc/response_subscription.h"
#include "ipc/response_system.h"
#include "json/decode_error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace cw::ipc {

namespace detail {
template <class Variant>
struct DistinctAlternatives;
template <class... A>
struct DistinctAlternatives<std::variant<A...>> {
    template <class T>
    static constexpr std::size_t count = (std::size_t{std::is_same_v<T, A>} + ... + 0);
    static constexpr bool value = ((count<A> == 1) && ...);
};
}  // namespace detail

#define CW_IPC_METHOD_RESPONSE(name, params, response, reply, resend, audit) , response
/// `IpcResponse`: the rows' reply records, internally tagged by "method"; the variant index equals the
/// request method index.
using IpcResponse = detail::VariantAfterLead<void CW_IPC_METHOD_ROWS(CW_IPC_METHOD_RESPONSE)>::variant;
#undef CW_IPC_METHOD_RESPONSE

inline constexpr std::size_t kResponseVariantCount = std::variant_size_v<IpcResponse>;
static_assert(kResponseVariantCount == kMethodCount);
static_assert(detail::DistinctAlternatives<IpcResponse>::value,
              "each method has its own reply record: handlers name a reply by its type");

/// The reply record of each method.
template <Method M>
using response_t = std::variant_alternative_t<static_cast<std::size_t>(M), IpcResponse>;

/// The "method" words of the variants in index order: the request method names, except "shutdown_ack".
inline constexpr const auto& kResponseMethodWords = kReplyNames;

/// Internally tagged by "method", the tag written first, the record's fields after it.
template <std::same_as<IpcResponse> R>
constexpr auto json_tagged(std::type_identity<R>) {
    return json::TaggedDesc<R, kResponseVariantCount>{"IpcResponse", "method", kReplyNames, kReplyCamelNames};
}

/// Writes the tagged object: "method" and the variant's word first, then the record's fields.
void serialize_response(json::Writer& out, const IpcResponse& response);

/// Reads a tagged object; the "method" key may stand anywhere among the keys.
std::expected<IpcResponse, json::DecodeError> read_response(const json::Value& value);

/// One event as the clients print it: compact JSON of the event alone, always valid UTF-8; fails with
/// the formatter's text when a timestamp cannot be written.
std::expected<std::string, std::string> signal_event_json(const core::SignalEvent& event);

}  // namespace cw::ipc
