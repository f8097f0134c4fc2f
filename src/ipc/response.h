#pragma once

// The successful answer to one request: one variant per request method, in method index order.

#include <array>
#include <cstddef>
#include <string_view>
#include <variant>

#include "ipc/response_audit.h"
#include "ipc/response_bucket.h"
#include "ipc/response_command.h"
#include "ipc/response_file.h"
#include "ipc/response_probe.h"
#include "ipc/response_registry.h"
#include "ipc/response_subscription.h"
#include "ipc/response_system.h"
#include "ipc/wire_reader.h"
#include "ipc/wire_writer.h"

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
extern const std::array<std::string_view, kResponseVariantCount> kResponseMethodWords;

/// Writes the tagged object: "method" and the variant's word first, then the record's fields.
void serialize_response(WireWriter& out, const IpcResponse& response);

/// Reads a tagged object; the "method" key may stand anywhere among the keys.
WireRead<IpcResponse> read_response(const json::Value& value);

}  // namespace cw::ipc
