#pragma once
// The call adapters: a `tools/call` reads its tool's argument record from `arguments` (or refuses it
// with -32602 before anything else happens), and the record becomes the daemon request its body sends.
// Tools without arguments never look at `arguments`.

#include <expected>
#include <variant>

#include "ipc/request.h"
#include "json/value.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/activation_args.h"
#include "mcp/tools/bucket_args.h"
#include "mcp/tools/catalogue.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/file_args.h"
#include "mcp/tools/list_limit.h"
#include "mcp/tools/pty_args.h"
#include "mcp/tools/registry_args.h"
#include "mcp/tools/subscription_args.h"

namespace cw::mcp::tools {

/// The argument record of the six tools that take none.
struct NoArguments {
    friend bool operator==(const NoArguments&, const NoArguments&) = default;
};

using ToolArguments = std::variant<
    NoArguments, McpCommandStartParams, McpRunAndWatchParams, McpCommandStatusParams,
    McpCommandOutputTailParams, McpBucketEventsSinceParams, McpBucketWaitParams, McpBucketSummaryParams,
    McpEventContextParams, McpRegistrySearchParams, McpRegistryGetParams, McpRegistryUpsertParams,
    McpRegistryTestParams, McpRegistryActivateParams, McpRegistryImportPackParams,
    McpRegistryDeactivateParams, McpListLimitParams, McpFileReadWindowParams, McpFileSearchParams,
    McpFileWatchStartParams, McpFileWatchStopParams, McpPtyCommandStartParams, McpPtyCommandWriteStdinParams,
    McpPtyCommandStopParams, McpProbeStatusParams, McpSubscriptionOpenParams, McpSubscriptionPullParams,
    McpSubscriptionListParams, McpSubscriptionCloseParams, McpSubscriptionSeekParams>;

/// Reads the record of `tool` from the call's `arguments` (nullptr when absent).
std::expected<ToolArguments, McpError> read_tool_arguments(Tool tool, const json::Value* arguments);

/// The request the tool's body sends first, from the record `read_tool_arguments` gave for the same
/// tool: its own method for every tool but `run_and_watch`, whose chain starts with
/// `command_start_combed`. Id, scope, severity, stream and rule checks fail here with -32602 and
/// nothing is sent.
std::expected<ipc::IpcRequest, McpError> tool_request(Tool tool, ToolArguments arguments);

}  // namespace cw::mcp::tools
