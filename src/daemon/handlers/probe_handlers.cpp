/*
 * Answers probe_list, probe_status and runtime_state from a snapshot of every probe runtime's live
 * entries, taken fresh on each request. Each handler runs synchronously inside the coroutine the
 * method table calls, with the daemon state kept alive by the captured shared pointer.
 * runtime_state counts probes by kind and collects bucket and active-rule summaries before it cuts
 * each list to the request's limit. So its counts cover everything while its lists may be
 * truncated.
 */
#include "daemon/handlers/probe_handlers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/bucket.h"
#include "daemon/server/method_table.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/state.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

namespace {

// Clamps a count to the 32-bit reply field, so a count above UINT32_MAX reads as UINT32_MAX
// instead of wrapping.
std::uint32_t count32(std::size_t count) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
}

// Uses the request's limit, defaulting to and never exceeding kProbeListLimit. A limit of 10,000
// gives 500, an absent one gives 500, and 0 gives 0.
std::size_t limit_of(const cw::ipc::ListLimitParams& params) {
    return static_cast<std::size_t>(
        std::min(params.limit.value_or(handlers::kProbeListLimit), handlers::kProbeListLimit));
}

// Keeps the first `limit` entries and reports whether any were dropped; a list of exactly `limit`
// entries is not truncated.
template <class Entry>
bool keep_first(std::vector<Entry>& entries, std::size_t limit) {
    const bool truncated = limit < entries.size();
    if (truncated) entries.resize(limit);
    return truncated;
}

// Registers `Handler` for method M. The inner lambda receives the state pointer and the params by
// value as coroutine parameters, so both live in the coroutine frame. They do not refer to the
// outer lambda's capture or to the request, which need not outlive the returned awaitable.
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

// Concatenates each runtime's entries in the order probe_runtimes gives them. Every call asks
// every runtime again, so two calls can see different sets.
std::vector<cw::ipc::ProbeListEntry> probe_snapshot(const DaemonState& state) {
    std::vector<cw::ipc::ProbeListEntry> entries;
    for (const ProbeRuntime* runtime : state.probe_runtimes()) {
        auto listed = runtime->probe_entries();
        entries.insert(entries.end(), std::make_move_iterator(listed.begin()),
                       std::make_move_iterator(listed.end()));
    }
    return entries;
}

// The whole snapshot is taken and then cut, so truncated is true only when more probes than the
// limit are live.
IpcResult probe_list(const DaemonState& state, const cw::ipc::ListLimitParams& params) {
    cw::ipc::ProbeListResponse reply;
    reply.probes = probe_snapshot(state);
    reply.truncated = keep_first(reply.probes, limit_of(params));
    return cw::ipc::IpcResponse{std::move(reply)};
}

IpcResult probe_status(const DaemonState& state, const cw::ipc::ProbeStatusParams& params) {
    // Searches the full snapshot linearly and returns the first entry with the id; an id live in
    // no runtime gets UnknownProbe.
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

    // A bucket without a summary is left out, and bucket_count counts only the buckets listed.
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

    // Truncation comes last, so the kind counts, bucket_count and active_rules_count describe the
    // full lists.
    reply.probes_truncated = keep_first(reply.probes, limit);
    reply.buckets_truncated = keep_first(reply.buckets, limit);
    reply.active_rules_truncated = keep_first(reply.active_rules, limit);
    return cw::ipc::IpcResponse{std::move(reply)};
}

}  // namespace handlers

}  // namespace cw::daemon
