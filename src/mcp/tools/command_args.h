#pragma once
// Arguments of the command tools (`command_start_combed`, `run_and_watch`, `command_status`,
// `command_output_tail`): the records, the `argv` and `env` readers that teach the right shape, and the
// conversion of the start arguments into the daemon's `CommandStartParams`.

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "json/value.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/arguments.h"
#include "mcp/tools/inline_rules.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

/// One environment variable: {"key","value"}, or the two texts as an array.
struct EnvEntry {
    std::string key;
    std::string value;
    static SchemaDef schema_def();
    friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};
template <std::same_as<EnvEntry> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("EnvEntry", json::field<&R::key>("key"), json::field<&R::value>("value"));
}
constexpr auto json_codec(std::type_identity<EnvEntry>) {
    return SubRecordCodec<EnvEntry>{};
}

/// `argv`: an array of texts, in order (an empty one is the daemon's to refuse); any other value, null
/// included, fails with a message that shows the right shape.
std::expected<std::vector<std::string>, std::string> parse_argv(const json::Value& value);
/// `env`: an array of `EnvEntry`; a map or any other value fails with a message that shows the shape.
std::expected<std::vector<EnvEntry>, std::string> parse_env(const json::Value& value);
/// The entries as the (name, value) pairs of a start request, in order.
ipc::EnvPairs env_pairs(std::vector<EnvEntry> env);

/// The directory a command runs in: the call's `cwd`, else the adapter's own working directory (the
/// project the agent works in), so the daemon, which may serve adapters of several projects, never
/// runs it in its own. None only when the adapter's directory cannot be read.
std::optional<std::filesystem::path> command_directory(std::optional<std::string> cwd);

/// The field codecs that hand the whole value to `parse_argv` / `parse_env`.
struct ArgvCodec : json::CodecBase {
    static bool read(json::Context& c, const json::Value& v, std::vector<std::string>& out);
    static bool read(json::Reader& r, std::vector<std::string>& out);
    static void write(json::Writer& w, const std::vector<std::string>& argv);
};
struct EnvCodec : json::CodecBase {
    static bool read(json::Context& c, const json::Value& v, std::vector<EnvEntry>& out);
    static bool read(json::Reader& r, std::vector<EnvEntry>& out);
    static void write(json::Writer& w, const std::vector<EnvEntry>& env);
};
inline constexpr ArgvCodec argv_codec{};
inline constexpr EnvCodec env_codec{};

struct McpCommandStartParams {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::vector<EnvEntry> env;
    std::optional<std::uint64_t> grace_ms;
    std::optional<std::string> bucket_config_json;
    std::optional<std::vector<RuleInput>> rules;
    std::optional<std::string> rules_json;
    std::optional<std::string> tag;

    static Schema schema();
    /// The daemon's start record: no environment (the daemon routes), env as pairs, bucket and rules from
    /// `resolve_rules` (whose refusal is returned unchanged); nothing clamped here.
    std::expected<ipc::CommandStartParams, McpError> into_ipc() &&;
    friend bool operator==(const McpCommandStartParams&, const McpCommandStartParams&) = default;
};
template <std::same_as<McpCommandStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "McpCommandStartParams", json::field<&R::argv>("argv", argv_codec), json::field<&R::cwd>("cwd"),
        json::field<&R::env>("env", env_codec, json::defaulted), json::field<&R::grace_ms>("grace_ms"),
        json::field<&R::bucket_config_json>("bucket_config_json"), json::field<&R::rules>("rules"),
        json::field<&R::rules_json>("rules_json"), json::field<&R::tag>("tag"));
}

struct McpRunAndWatchParams {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::vector<EnvEntry> env;
    std::optional<std::uint64_t> grace_ms;
    std::optional<std::string> bucket_config_json;
    std::optional<std::vector<RuleInput>> rules;
    std::optional<std::string> rules_json;
    std::optional<std::uint64_t> wait_ms;
    std::optional<std::uint64_t> max_signals;

    static Schema schema();
    /// The start arguments of the chain, without a tag (the wait controls stay with the caller).
    McpCommandStartParams start_params() &&;
    /// The chain's first request: the start, as `command_start_combed` would send it.
    std::expected<ipc::CommandStartParams, McpError> into_ipc() && {
        return std::move(*this).start_params().into_ipc();
    }
    friend bool operator==(const McpRunAndWatchParams&, const McpRunAndWatchParams&) = default;
};
template <std::same_as<McpRunAndWatchParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "McpRunAndWatchParams", json::field<&R::argv>("argv", argv_codec), json::field<&R::cwd>("cwd"),
        json::field<&R::env>("env", env_codec, json::defaulted), json::field<&R::grace_ms>("grace_ms"),
        json::field<&R::bucket_config_json>("bucket_config_json"), json::field<&R::rules>("rules"),
        json::field<&R::rules_json>("rules_json"), json::field<&R::wait_ms>("wait_ms"),
        json::field<&R::max_signals>("max_signals", json::usize));
}

struct McpCommandStatusParams {
    std::string job_id;
    static Schema schema();
    std::expected<ipc::CommandStatusParams, McpError> into_ipc() const;
    friend bool operator==(const McpCommandStatusParams&, const McpCommandStatusParams&) = default;
};
template <std::same_as<McpCommandStatusParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpCommandStatusParams", json::field<&R::job_id>("job_id"));
}

struct McpCommandOutputTailParams {
    std::string job_id;
    std::optional<std::uint32_t> max_lines;
    std::optional<std::uint32_t> max_bytes;
    static Schema schema();
    /// Absent limits become 50 lines and 65536 bytes; given ones pass unchanged (the daemon clamps).
    std::expected<ipc::CommandOutputTailParams, McpError> into_ipc() const;
    friend bool operator==(const McpCommandOutputTailParams&, const McpCommandOutputTailParams&) = default;
};
template <std::same_as<McpCommandOutputTailParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpCommandOutputTailParams", json::field<&R::job_id>("job_id"),
                           json::field<&R::max_lines>("max_lines"), json::field<&R::max_bytes>("max_bytes"));
}

}  // namespace cw::mcp::tools
