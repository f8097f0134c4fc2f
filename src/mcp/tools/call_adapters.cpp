/*
 * Turns a tool call into a daemon request in two steps: `read_tool_arguments` parses the call's
 * JSON `arguments` into the one `ToolArguments` alternative that the tool uses, and `tool_request`
 * converts that record into an `ipc::IpcRequest` for the matching method. Both are switches over
 * `Tool`, so they must agree: the alternative read for a tool is the one `tool_request` later
 * pulls out with `std::get`. Parse failures and refused conversions come back as `McpError` values
 * inside `std::expected`. No request is built when either step fails.
 */
#include "mcp/tools/call_adapters.h"

#include <utility>

#include "mcp/tools/arguments.h"

namespace cw::mcp::tools {

namespace {

// Parses `arguments` as record type `T` and wraps the result in the variant, so each case of the
// reading switch is a single call.
template <class T>
std::expected<ToolArguments, McpError> read_as(const json::Value* arguments) {
    auto record = read_arguments<T>(arguments);
    // Passes the parse error through unchanged, so the caller sees the error the record's reader
    // produced, not a generic one.
    if (!record) return std::unexpected(std::move(record.error()));
    // Converting the record into `ToolArguments` selects the alternative by its exact type;
    // `tool_request` depends on that when it asks for the same type back.
    return ToolArguments(std::move(*record));
}

// The default `{}` gives default-built parameters, which is how the argument-free tools build
// their request with no record at all.
template <ipc::Method M>
ipc::IpcRequest request(ipc::params_t<M> params = {}) {
    return ipc::IpcRequest::make<M>(std::move(params));
}

// A conversion that cannot fail, or one that can, into the request of method M.
template <ipc::Method M, class P>
std::expected<ipc::IpcRequest, McpError> request_from(P params) {
    // This is decided at compile time: a record whose `into_ipc` returns something with
    // `has_value()` can refuse its input, while any other return type is taken as parameters that
    // always convert.
    if constexpr (requires { params.has_value(); }) {
        // A refused conversion returns its `McpError` before any request is made, so a failed
        // check never produces a partly built request.
        if (!params) return std::unexpected(std::move(params.error()));
        return request<M>(std::move(*params));
    } else {
        return request<M>(std::move(params));
    }
}

}  // namespace

// Every case returns, so the reader chosen here decides both the shape and the validation of the
// tool's arguments; `arguments` is `nullptr` when the call carried none.
std::expected<ToolArguments, McpError> read_tool_arguments(Tool tool, const json::Value* arguments) {
    switch (tool) {
        // These six tools return `NoArguments` without touching `arguments`, so any value sent for
        // them is ignored rather than refused.
        case Tool::system_discover:
        case Tool::health:
        case Tool::policy_status:
        case Tool::self_check:
        case Tool::file_watch_list:
        case Tool::pty_command_list:
            return ToolArguments(NoArguments{});
        case Tool::command_start_combed:
            return read_as<McpCommandStartParams>(arguments);
        case Tool::run_and_watch:
            return read_as<McpRunAndWatchParams>(arguments);
        case Tool::command_status:
            return read_as<McpCommandStatusParams>(arguments);
        case Tool::command_output_tail:
            return read_as<McpCommandOutputTailParams>(arguments);
        case Tool::bucket_events_since:
            return read_as<McpBucketEventsSinceParams>(arguments);
        case Tool::bucket_wait:
            return read_as<McpBucketWaitParams>(arguments);
        case Tool::bucket_summary:
            return read_as<McpBucketSummaryParams>(arguments);
        case Tool::event_context:
            return read_as<McpEventContextParams>(arguments);
        case Tool::registry_search:
            return read_as<McpRegistrySearchParams>(arguments);
        case Tool::registry_get:
            return read_as<McpRegistryGetParams>(arguments);
        case Tool::registry_upsert:
            return read_as<McpRegistryUpsertParams>(arguments);
        case Tool::registry_test:
            return read_as<McpRegistryTestParams>(arguments);
        case Tool::registry_activate:
            return read_as<McpRegistryActivateParams>(arguments);
        case Tool::registry_import_pack:
            return read_as<McpRegistryImportPackParams>(arguments);
        case Tool::registry_deactivate:
            return read_as<McpRegistryDeactivateParams>(arguments);
        // Three tools share the `McpListLimitParams` record, so they accept the same argument
        // shape; each still gets its own method in `tool_request`.
        case Tool::registry_list_active:
        case Tool::runtime_state:
        case Tool::probe_list:
            return read_as<McpListLimitParams>(arguments);
        case Tool::file_read_window:
            return read_as<McpFileReadWindowParams>(arguments);
        case Tool::file_search:
            return read_as<McpFileSearchParams>(arguments);
        case Tool::file_watch_start:
            return read_as<McpFileWatchStartParams>(arguments);
        case Tool::file_watch_stop:
            return read_as<McpFileWatchStopParams>(arguments);
        case Tool::pty_command_start:
            return read_as<McpPtyCommandStartParams>(arguments);
        case Tool::pty_command_write_stdin:
            return read_as<McpPtyCommandWriteStdinParams>(arguments);
        case Tool::pty_command_stop:
            return read_as<McpPtyCommandStopParams>(arguments);
        case Tool::probe_status:
            return read_as<McpProbeStatusParams>(arguments);
        case Tool::subscription_open:
            return read_as<McpSubscriptionOpenParams>(arguments);
        case Tool::subscription_pull:
            return read_as<McpSubscriptionPullParams>(arguments);
        case Tool::subscription_list:
            return read_as<McpSubscriptionListParams>(arguments);
        case Tool::subscription_close:
            return read_as<McpSubscriptionCloseParams>(arguments);
        case Tool::subscription_seek:
            return read_as<McpSubscriptionSeekParams>(arguments);
    }
    // Reached only for a `Tool` value outside the listed enumerators, because every case above
    // returns.
    return ToolArguments(NoArguments{});
}

// Takes `arguments` by value so the chosen alternative can be moved into the request. Its
// precondition is that `arguments` came from `read_tool_arguments` for this same `tool`, since
// `take` asks for one exact alternative.
std::expected<ipc::IpcRequest, McpError> tool_request(Tool tool, ToolArguments arguments) {
    using M = ipc::Method;
    // `std::get` throws `std::bad_variant_access` when the variant holds another alternative, so a
    // mismatched tool and record fail loudly here rather than building the wrong request. It moves
    // out of `arguments`, so each case calls it only once.
    auto take = [&]<class T>(std::type_identity<T>) -> T { return std::get<T>(std::move(arguments)); };
    switch (tool) {
        // The argument-free tools ignore `arguments` entirely, even if it holds something other
        // than `NoArguments`.
        case Tool::system_discover:
            return request<M::system_discover>();
        case Tool::health:
            return request<M::health>();
        case Tool::policy_status:
            return request<M::policy_status>();
        case Tool::self_check:
            return request<M::self_check>();
        case Tool::file_watch_list:
            return request<M::file_watch_list>();
        case Tool::pty_command_list:
            return request<M::pty_command_list>();
        case Tool::command_start_combed:
            return request_from<M::command_start_combed>(
                take(std::type_identity<McpCommandStartParams>{}).into_ipc());
        case Tool::run_and_watch:
            // `run_and_watch` builds the first request of its chain from the start part of its
            // record, so it sends the same method as `command_start_combed`; its wait-related
            // fields do not reach this request.
            return request_from<M::command_start_combed>(
                take(std::type_identity<McpRunAndWatchParams>{}).start_params().into_ipc());
        case Tool::command_status:
            return request_from<M::command_status>(
                take(std::type_identity<McpCommandStatusParams>{}).into_ipc());
        case Tool::command_output_tail:
            return request_from<M::command_output_tail>(
                take(std::type_identity<McpCommandOutputTailParams>{}).into_ipc());
        case Tool::bucket_events_since:
            return request_from<M::bucket_events_since>(
                take(std::type_identity<McpBucketEventsSinceParams>{}).into_ipc());
        case Tool::bucket_wait:
            return request_from<M::bucket_wait>(take(std::type_identity<McpBucketWaitParams>{}).into_ipc());
        case Tool::bucket_summary:
            return request_from<M::bucket_summary>(
                take(std::type_identity<McpBucketSummaryParams>{}).into_ipc());
        case Tool::event_context:
            return request_from<M::event_context>(
                take(std::type_identity<McpEventContextParams>{}).into_ipc());
        case Tool::registry_search:
            return request_from<M::registry_search>(
                take(std::type_identity<McpRegistrySearchParams>{}).into_ipc());
        case Tool::registry_get:
            return request_from<M::registry_get>(take(std::type_identity<McpRegistryGetParams>{}).into_ipc());
        case Tool::registry_upsert:
            return request_from<M::registry_upsert>(
                take(std::type_identity<McpRegistryUpsertParams>{}).into_ipc());
        case Tool::registry_test:
            return request_from<M::registry_test>(
                take(std::type_identity<McpRegistryTestParams>{}).into_ipc());
        case Tool::registry_activate:
            return request_from<M::registry_activate>(
                take(std::type_identity<McpRegistryActivateParams>{}).into_ipc());
        case Tool::registry_import_pack:
            return request_from<M::registry_import_pack>(
                take(std::type_identity<McpRegistryImportPackParams>{}).into_ipc());
        case Tool::registry_deactivate:
            return request_from<M::registry_deactivate>(
                take(std::type_identity<McpRegistryDeactivateParams>{}).into_ipc());
        // The three list-limit tools take the same record type but each sends its own method, so
        // the method, not the record, tells them apart.
        case Tool::registry_list_active:
            return request_from<M::registry_list_active>(
                take(std::type_identity<McpListLimitParams>{}).into_ipc());
        case Tool::runtime_state:
            return request_from<M::runtime_state>(take(std::type_identity<McpListLimitParams>{}).into_ipc());
        case Tool::probe_list:
            return request_from<M::probe_list>(take(std::type_identity<McpListLimitParams>{}).into_ipc());
        case Tool::file_read_window:
            return request_from<M::file_read_window>(
                take(std::type_identity<McpFileReadWindowParams>{}).into_ipc());
        case Tool::file_search:
            return request_from<M::file_search>(take(std::type_identity<McpFileSearchParams>{}).into_ipc());
        case Tool::file_watch_start:
            return request_from<M::file_watch_start>(
                take(std::type_identity<McpFileWatchStartParams>{}).into_ipc());
        case Tool::file_watch_stop:
            return request_from<M::file_watch_stop>(
                take(std::type_identity<McpFileWatchStopParams>{}).into_ipc());
        case Tool::pty_command_start:
            return request_from<M::pty_command_start>(
                take(std::type_identity<McpPtyCommandStartParams>{}).into_ipc());
        case Tool::pty_command_write_stdin:
            return request_from<M::pty_command_write_stdin>(
                take(std::type_identity<McpPtyCommandWriteStdinParams>{}).into_ipc());
        case Tool::pty_command_stop:
            return request_from<M::pty_command_stop>(
                take(std::type_identity<McpPtyCommandStopParams>{}).into_ipc());
        case Tool::probe_status:
            return request_from<M::probe_status>(take(std::type_identity<McpProbeStatusParams>{}).into_ipc());
        case Tool::subscription_open:
            return request_from<M::subscription_open>(
                take(std::type_identity<McpSubscriptionOpenParams>{}).into_ipc());
        case Tool::subscription_pull:
            return request_from<M::subscription_pull>(
                take(std::type_identity<McpSubscriptionPullParams>{}).into_ipc());
        case Tool::subscription_list:
            return request_from<M::subscription_list>(
                take(std::type_identity<McpSubscriptionListParams>{}).into_ipc());
        case Tool::subscription_close:
            return request_from<M::subscription_close>(
                take(std::type_identity<McpSubscriptionCloseParams>{}).into_ipc());
        case Tool::subscription_seek:
            return request_from<M::subscription_seek>(
                take(std::type_identity<McpSubscriptionSeekParams>{}).into_ipc());
    }
    // Reached only for a `Tool` value outside the enumerators; it builds a `health` request rather
    // than returning an error.
    return request<M::health>();
}

}  // namespace cw::mcp::tools
