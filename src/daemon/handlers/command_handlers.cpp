/*
 * Serves the command methods: a start that validates its request, routes a non-local environment
 * and then runs the runtime's start on the blocking pool, plus status and output tail answered
 * from the daemon state. command_start_combed checks caps first, then NUL bytes and env names, and
 * builds the runtime request only when every check passes. The tail reads the probe's context ring
 * and reports how much was left out.
 */
#include "daemon/handlers/command_handlers.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/context.h"
#include "core/job.h"
#include "daemon/handlers/run_blocking.h"
#include "daemon/server/method_table.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/environment/route.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/state.h"

namespace cw::daemon {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;
using cw::ipc::Method;

namespace {

// Each input check fails with ArgvInvalid, with a message naming the offending index.
IpcResult argv_invalid(std::string message) {
    return std::unexpected(IpcError{IpcErrorCode::ArgvInvalid, std::move(message)});
}

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// What runs must be exactly what the policy saw: a NUL would cut an argument, a name or the directory
// short on its way to the system.
std::optional<IpcResult> refuse_hidden_bytes(const cw::ipc::CommandStartParams& params) {
    // Checks run in order argv, env, cwd and the first failure is returned; e.g. a NUL in argv[2]
    // together with a bad env name reports only argv[2].
    for (std::size_t i = 0; i < params.argv.size(); ++i) {
        if (has_nul(params.argv[i])) return argv_invalid(fmt::format("argv[{}] contains a NUL byte", i));
    }
    for (std::size_t i = 0; i < params.env.size(); ++i) {
        const auto& [name, value] = params.env[i];
        // An env name is refused when empty, containing '=' or containing NUL; the value is
        // checked only for NUL.
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
            return argv_invalid(fmt::format("env entry {} has an invalid name (empty, '=' or NUL)", i));
        }
        if (has_nul(value)) return argv_invalid(fmt::format("env entry {} value contains a NUL byte", i));
    }
    if (params.cwd && has_nul(params.cwd->native())) return argv_invalid("cwd contains a NUL byte");
    return std::nullopt;
}

// Takes the params by reference but moves them into the start, so the caller's object is left
// moved-from.
IpcResult start_job(DaemonState& state, cw::ipc::CommandStartParams& params) {
    return handlers::command_start_combed(state, std::move(params));
}

asio::awaitable<IpcResult> start_arm(std::shared_ptr<DaemonState> state,
                                     std::shared_ptr<cw::ipc::CommandStartParams> params) {
    // An absent or Local environment skips routing; any other kind is routed first, and a routing
    // failure ends the request with Internal before the pool job runs.
    if (params->environment &&
        !std::holds_alternative<cw::ipc::EnvironmentSpec::Local>(params->environment->value)) {
        auto routed = co_await environment::route(*params->environment);
        if (!routed) co_return std::unexpected(IpcError{IpcErrorCode::Internal, routed.error().display()});
    }
    // The start waits for its own audit row on the pool.
    auto pending = run_on_pool<Method::command_start_combed>(state->blocking, state, params, &start_job);
    co_return co_await std::move(pending);
}

asio::awaitable<IpcResult> status_arm(std::shared_ptr<DaemonState> state,
                                      cw::ipc::CommandStatusParams params) {
    // Status and tail are answered inside the coroutine itself, without a hop to the blocking
    // pool.
    co_return handlers::command_status(*state, params);
}

asio::awaitable<IpcResult> tail_arm(std::shared_ptr<DaemonState> state,
                                    cw::ipc::CommandOutputTailParams params) {
    co_return handlers::command_output_tail(*state, params);
}

}  // namespace

void register_command_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    table.set(Method::command_start_combed,
              [state](const cw::ipc::IpcRequest& request, const RequestContext&) {
                  // The params go into a shared object so start_arm can keep them across its
                  // suspensions and hand them to the pool job.
                  return start_arm(state, std::make_shared<cw::ipc::CommandStartParams>(
                                              request.params<Method::command_start_combed>()));
              });
    table.set(Method::command_status, [state](const cw::ipc::IpcRequest& request, const RequestContext&) {
        return status_arm(state, request.params<Method::command_status>());
    });
    table.set(Method::command_output_tail,
              [state](const cw::ipc::IpcRequest& request, const RequestContext&) {
                  return tail_arm(state, request.params<Method::command_output_tail>());
              });
}

namespace handlers {

IpcResult command_start_combed(DaemonState& state, cw::ipc::CommandStartParams params) {
    // Caps come before the byte scan; e.g. 257 env entries are refused with ArgvInvalid without
    // any entry being examined.
    if (params.env.size() > kEnvEntriesCap)
        return argv_invalid(fmt::format("env entries {} exceed cap", params.env.size()));
    if (params.rules.size() > kInlineRulesCap) {
        return argv_invalid(fmt::format("inline rules {} exceed cap", params.rules.size()));
    }
    if (auto refused = refuse_hidden_bytes(params)) return std::move(*refused);

    CommandStartRequest request;
    request.argv = std::move(params.argv);
    request.env = std::move(params.env);
    request.rules = std::move(params.rules);
    request.cwd = std::move(params.cwd);
    request.tag = std::move(params.tag);
    // A grace of 90,000 ms is cut to 60,000; an absent grace leaves the request's own default in
    // place.
    if (params.grace_ms) request.grace = std::chrono::milliseconds(std::min(*params.grace_ms, kGraceMsCap));
    request.bucket_config = params.bucket_config;

    auto started = state.commands->start(std::move(request));
    // Runtime failures are translated by command_error_reply; a success wraps the started job's
    // record as the response.
    if (!started) return std::unexpected(command_error_reply(started.error()));
    return cw::ipc::IpcResponse{std::move(*started)};
}

IpcResult command_status(const DaemonState& state, const cw::ipc::CommandStatusParams& params) {
    auto snapshot = state.commands->job_snapshot(params.job_id);
    if (!snapshot) return std::unexpected(command_error_reply(snapshot.error()));
    return cw::ipc::IpcResponse{std::move(*snapshot)};
}

IpcResult command_output_tail(const DaemonState& state, const cw::ipc::CommandOutputTailParams& params) {
    // The job must be in the job table, else UnknownJob; the tail itself is keyed by the job's
    // probe id.
    const auto record = state.jobs->get(params.job_id);
    if (!record) {
        return std::unexpected(
            IpcError{IpcErrorCode::UnknownJob, fmt::format("unknown job: {}", params.job_id.to_string())});
    }
    const std::uint32_t max_lines = std::min(params.max_lines, kTailLinesCap);
    const std::uint32_t max_bytes = std::min(params.max_bytes, kTailBytesCap);
    core::ContextTail tail;
    // A missing ring is not an error: the tail stays empty and the reply reports zero lines; any
    // other context error becomes Internal.
    if (auto read = state.contexts->tail(record->probe_id, max_lines, max_bytes)) {
        tail = std::move(*read);
    } else if (!read.error().is<core::ContextError::RingNotFound>()) {
        return std::unexpected(IpcError{IpcErrorCode::Internal, read.error().display()});
    }
    const std::uint64_t held = state.contexts->frame_count(record->probe_id);
    cw::ipc::CommandOutputTailResponse reply;
    reply.job_id = params.job_id;
    reply.returned_lines = static_cast<std::uint32_t>(tail.lines.size());
    // truncated_lines compares the ring's frame count with the lines returned: 500 held frames
    // against 200 returned lines sets it.
    reply.truncated_lines = held > tail.lines.size();
    reply.truncated_bytes = tail.bytes_truncated;
    reply.evicted_frames = tail.evicted_frames;
    reply.lines = std::move(tail.lines);
    return cw::ipc::IpcResponse{std::move(reply)};
}

}  // namespace handlers

}  // namespace cw::daemon
