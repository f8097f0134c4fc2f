#include "daemon/handlers/probe_handlers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/bucket.h"
#include "daemon/server/method_table.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/state.h"
#include "daemon/services/watch_runtime.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

namespace {

core::Liveness liveness_of(const cw::ipc::CommandStatusResponse& status) {
    switch (status.state) {
        case core::JobState::Starting:
            return {core::Liveness::Starting{}};
        case core::JobState::Running:
            return {core::Liveness::Running{}};
        case core::JobState::Exited:
            return {core::Liveness::Exited{status.exit_code.value_or(0)}};
        case core::JobState::Cancelled:
            return {core::Liveness::Cancelled{}};
        case core::JobState::Failed:
            break;
    }
    return {core::Liveness::Failed{status.exit_code, status.signal}};
}

std::uint32_t count32(std::size_t count) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
}

std::size_t limit_of(const cw::ipc::ListLimitParams& params) {
    return static_cast<std::size_t>(
        std::min(params.limit.value_or(handlers::kProbeListLimit), handlers::kProbeListLimit));
}

template <class Entry>
bool keep_first(std::vector<Entry>& entries, std::size_t limit) {
    const bool truncated = limit < entries.size();
    if (truncated) entries.resize(limit);
    return truncated;
}

template <auto Handler, Method M>
void serve(MethodTable& table, const std::shared_ptr<DaemonState>& state) {
    table.set(
        M, [state](const cw::ipc::IpcRequest& request, const RequestContext&) -> asio::awaitable<IpcResult> {
            return [](std::shared_ptr<DaemonState> held,
                      cw::ipc::params_t<M> params) -> asio::awaitable<IpcResult> {
                co_return Handler(*held, params);
            }(state, request.params<M>());
        });
}

}  // namespace

void register_probe_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    serve<&handlers::probe_list, Method::probe_list>(table, state);
    serve<&handlers::probe_status, Method::probe_status>(table, state);
    serve<&handlers::runtime_state, Method::runtime_state>(table, state);
}

namespace handlers {

std::vector<cw::ipc::ProbeListEntry> probe_snapshot(const DaemonState& state) {
    std::vector<cw::ipc::ProbeListEntry> entries;
    for (const auto& ids : state.commands->live_ids()) {
        cw::ipc::ProbeListEntry entry;
        entry.kind = cw::ipc::ProbeKind::Command;
        entry.job_id = ids.job_id;
        entry.bucket_id = ids.bucket_id;
        entry.probe_id = ids.probe_id;
        entry.liveness = {core::Liveness::Running{}};
        if (auto status = state.commands->job_snapshot(ids.job_id)) {
            entry.frames_total = status->frames_total;
            entry.events_emitted = status->events_emitted;
            entry.frames_suppressed = status->frames_suppressed;
            entry.frames_suppressed_progress = status->frames_suppressed_progress;
            entry.frames_suppressed_dedupe = status->frames_suppressed_dedupe;
            entry.liveness = liveness_of(*status);
        }
        entries.push_back(std::move(entry));
    }
    for (auto& watch : state.watches->list()) {
        cw::ipc::ProbeListEntry entry;
        entry.kind = cw::ipc::ProbeKind::FileWatch;
        entry.job_id = watch.watch_id;
        entry.bucket_id = watch.bucket_id;
        entry.probe_id = watch.probe_id;
        entry.frames_total = watch.totals.frames_total;
        entry.events_emitted = watch.totals.events_emitted;
        entry.frames_suppressed = watch.totals.frames_suppressed;
        entry.frames_suppressed_progress = watch.totals.frames_suppressed_progress;
        entry.frames_suppressed_dedupe = watch.totals.frames_suppressed_dedupe;
        entry.path = std::move(watch.path);
        entry.liveness = {core::Liveness::Running{}};
        entries.push_back(std::move(entry));
    }
    return entries;
}

IpcResult probe_list(const DaemonState& state, const cw::ipc::ListLimitParams& params) {
    cw::ipc::ProbeListResponse reply;
    reply.probes = probe_snapshot(state);
    reply.truncated = keep_first(reply.probes, limit_of(params));
    return cw::ipc::IpcResponse{std::move(reply)};
}

IpcResult probe_status(const DaemonState& state, const cw::ipc::ProbeStatusParams& params) {
    for (auto& entry : probe_snapshot(state)) {
        if (entry.probe_id == params.probe_id)
            return cw::ipc::IpcResponse{cw::ipc::ProbeStatusResponse{std::move(entry)}};
    }
    return std::unexpected(
        IpcError{IpcErrorCode::UnknownProbe,
                 fmt::format("probe '{}' is not live in any runtime", params.probe_id.to_string())});
}

IpcResult runtime_state(const DaemonState& state, const cw::ipc::ListLimitParams& params) {
    const std::size_t limit = limit_of(params);
    cw::ipc::RuntimeStateResponse reply;
    reply.probes = probe_snapshot(state);
    std::size_t commands = 0;
    std::size_t watches = 0;
    std::size_t ptys = 0;
    for (const auto& entry : reply.probes) {
        commands += entry.kind == cw::ipc::ProbeKind::Command ? 1 : 0;
        watches += entry.kind == cw::ipc::ProbeKind::FileWatch ? 1 : 0;
        ptys += entry.kind == cw::ipc::ProbeKind::Pty ? 1 : 0;
    }
    reply.command_jobs = count32(commands);
    reply.file_watches = count32(watches);
    reply.pty_jobs = count32(ptys);

    for (const auto& bucket_id : state.buckets->list_ids()) {
        auto summary = state.buckets->summary(bucket_id);
        if (!summary) continue;
        reply.buckets.push_back(
            {bucket_id, summary->head_seq, summary->tail_seq, summary->event_count, summary->dropped_count});
    }
    reply.bucket_count = count32(reply.buckets.size());

    for (auto& active : state.active_rules->list()) {
        reply.active_rules.push_back({std::move(active.definition.id), active.definition.version,
                                      std::move(active.definition.event_kind), active.scope});
    }
    reply.active_rules_count = count32(reply.active_rules.size());

    reply.probes_truncated = keep_first(reply.probes, limit);
    reply.buckets_truncated = keep_first(reply.buckets, limit);
    reply.active_rules_truncated = keep_first(reply.active_rules, limit);
    return cw::ipc::IpcResponse{std::move(reply)};
}

}  // namespace handlers

}  // namespace cw::daemon
