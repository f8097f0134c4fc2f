#pragma once

// The successful answer to one request: one variant per request method, in method index order.

#include <array>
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

/// `IpcResponse`: internally tagged by "method"; the variant index equals the request method index.
using IpcResponse =
    std::variant<DiscoverResponse, HealthResponse, PolicyStatusResponse, SelfCheckResponse,
                 BucketEventsSinceResponse, BucketWaitResponse, BucketSummaryResponse, EventContextResponse,
                 CommandStartResponse, CommandStatusResponse, CommandOutputTailResponse,
                 RegistrySearchResponse, RegistryGetResponse, RegistryUpsertResponse, RegistryTestResponse,
                 RegistryActivateResponse, RegistryImportPackResponse, RegistryDeactivateResponse,
                 RegistryListActiveResponse, FileReadWindowResponse, FileSearchResponse,
                 FileWatchStartResponse, FileWatchStopResponse, FileWatchListResponse,
                 PtyCommandStartResponse, PtyCommandWriteStdinResponse, PtyCommandStopResponse,
                 PtyCommandListResponse, RuntimeStateResponse, ProbeListResponse, ProbeStatusResponse,
                 AuditSinceResponse, SubscriptionOpenResponse, SubscriptionPullResponse,
                 SubscriptionListResponse, SubscriptionCloseResponse, SubscriptionSeekResponse, ShutdownAck>;

inline constexpr std::size_t kResponseVariantCount = std::variant_size_v<IpcResponse>;
static_assert(kResponseVariantCount == 38);

/// The "method" words of the variants in index order: the request method names, except "shutdown_ack".
inline constexpr std::array<std::string_view, kResponseVariantCount> kResponseMethodWords = [] {
    std::array<std::string_view, kResponseVariantCount> words{};
    for (std::size_t i = 0; i < kResponseVariantCount; ++i) words[i] = kMethodNames[i];
    words[static_cast<std::size_t>(Method::shutdown)] = "shutdown_ack";
    return words;
}();

/// Internally tagged by "method", the tag written first, the record's fields after it.
constexpr auto json_tagged(std::type_identity<IpcResponse>) {
    return json::tagged<IpcResponse>(
        "IpcResponse", "method", json::VariantName{"system_discover", "SystemDiscover"},
        json::VariantName{"health", "Health"}, json::VariantName{"policy_status", "PolicyStatus"},
        json::VariantName{"self_check", "SelfCheck"},
        json::VariantName{"bucket_events_since", "BucketEventsSince"},
        json::VariantName{"bucket_wait", "BucketWait"}, json::VariantName{"bucket_summary", "BucketSummary"},
        json::VariantName{"event_context", "EventContext"},
        json::VariantName{"command_start_combed", "CommandStartCombed"},
        json::VariantName{"command_status", "CommandStatus"},
        json::VariantName{"command_output_tail", "CommandOutputTail"},
        json::VariantName{"registry_search", "RegistrySearch"},
        json::VariantName{"registry_get", "RegistryGet"},
        json::VariantName{"registry_upsert", "RegistryUpsert"},
        json::VariantName{"registry_test", "RegistryTest"},
        json::VariantName{"registry_activate", "RegistryActivate"},
        json::VariantName{"registry_import_pack", "RegistryImportPack"},
        json::VariantName{"registry_deactivate", "RegistryDeactivate"},
        json::VariantName{"registry_list_active", "RegistryListActive"},
        json::VariantName{"file_read_window", "FileReadWindow"},
        json::VariantName{"file_search", "FileSearch"},
        json::VariantName{"file_watch_start", "FileWatchStart"},
        json::VariantName{"file_watch_stop", "FileWatchStop"},
        json::VariantName{"file_watch_list", "FileWatchList"},
        json::VariantName{"pty_command_start", "PtyCommandStart"},
        json::VariantName{"pty_command_write_stdin", "PtyCommandWriteStdin"},
        json::VariantName{"pty_command_stop", "PtyCommandStop"},
        json::VariantName{"pty_command_list", "PtyCommandList"},
        json::VariantName{"runtime_state", "RuntimeState"}, json::VariantName{"probe_list", "ProbeList"},
        json::VariantName{"probe_status", "ProbeStatus"}, json::VariantName{"audit_since", "AuditSince"},
        json::VariantName{"subscription_open", "SubscriptionOpen"},
        json::VariantName{"subscription_pull", "SubscriptionPull"},
        json::VariantName{"subscription_list", "SubscriptionList"},
        json::VariantName{"subscription_close", "SubscriptionClose"},
        json::VariantName{"subscription_seek", "SubscriptionSeek"},
        json::VariantName{"shutdown_ack", "ShutdownAck"});
}

/// Writes the tagged object: "method" and the variant's word first, then the record's fields.
void serialize_response(json::Writer& out, const IpcResponse& response);

/// Reads a tagged object; the "method" key may stand anywhere among the keys.
std::expected<IpcResponse, json::DecodeError> read_response(const json::Value& value);

/// One event as the clients print it: compact JSON of the event alone, always valid UTF-8; fails with
/// the formatter's text when a timestamp cannot be written.
std::expected<std::string, std::string> signal_event_json(const core::SignalEvent& event);

}  // namespace cw::ipc
