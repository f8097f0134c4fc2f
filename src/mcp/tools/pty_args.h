/*
 * Declares the argument records of the three PTY tools, each paired with a `json_record` that maps
 * its members to JSON keys, a `schema()` and an `into_ipc()` conversion to the matching `ipc`
 * record. The start record's conversion is `&&`-qualified, so it runs only on an rvalue and may
 * move its strings and vectors out. The write_stdin and stop conversions are `const` and leave the
 * record intact.
 */
#pragma once
// Arguments of the PTY tools (`pty_command_start`, `pty_command_write_stdin`, `pty_command_stop`),
// published in full although this build's daemon refuses every PTY method.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ipc/params_records.h"
#include "json/codec.h"
#include "json/record.h"
#include "mcp/mcp_error.h"
#include "mcp/tools/command_args.h"
#include "mcp/tools/inline_rules.h"
#include "mcp/tools/schema.h"

namespace cw::mcp::tools {

// Every member but `argv` and `env` is a `std::optional`; `rows` and `cols` are `uint16_t`, so a
// terminal size is at most 65535 in either direction.
struct McpPtyCommandStartParams {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    std::vector<EnvEntry> env;
    std::optional<std::uint16_t> rows;
    std::optional<std::uint16_t> cols;
    std::optional<std::string> bucket_config_json;
    std::optional<std::vector<RuleInput>> rules;
    std::optional<std::string> rules_json;
    std::optional<std::string> tag;
    static Schema schema();
    // Call as `std::move(params).into_ipc()`; the record should not be read afterwards.
    std::expected<ipc::PtyCommandStartParams, McpError> into_ipc() &&;
    friend bool operator==(const McpPtyCommandStartParams&, const McpPtyCommandStartParams&) = default;
};
template <std::same_as<McpPtyCommandStartParams> R>
constexpr auto json_record(std::type_identity<R>) {
    // `argv` and `env` go through the codecs from command_args.h, and `env` is the only field
    // marked `json::defaulted`; the other optionals rely on their `std::optional` type alone.
    return json::record<R>(
        "McpPtyCommandStartParams", json::field<&R::argv>("argv", argv_codec), json::field<&R::cwd>("cwd"),
        json::field<&R::env>("env", env_codec, json::defaulted), json::field<&R::rows>("rows"),
        json::field<&R::cols>("cols"), json::field<&R::bucket_config_json>("bucket_config_json"),
        json::field<&R::rules>("rules"), json::field<&R::rules_json>("rules_json"),
        json::field<&R::tag>("tag"));
}

// Both members are plain strings, so both keys are required when reading.
struct McpPtyCommandWriteStdinParams {
    std::string job_id;
    std::string bytes;
    static Schema schema();
    /// `bytes` unchanged: the daemon caps the payload.
    std::expected<ipc::PtyCommandWriteStdinParams, McpError> into_ipc() const;
    friend bool operator==(const McpPtyCommandWriteStdinParams&,
                           const McpPtyCommandWriteStdinParams&) = default;
};
template <std::same_as<McpPtyCommandWriteStdinParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpPtyCommandWriteStdinParams", json::field<&R::job_id>("job_id"),
                           json::field<&R::bytes>("bytes"));
}

// Only the job id is needed to stop a job.
struct McpPtyCommandStopParams {
    std::string job_id;
    static Schema schema();
    std::expected<ipc::PtyCommandStopParams, McpError> into_ipc() const;
    friend bool operator==(const McpPtyCommandStopParams&, const McpPtyCommandStopParams&) = default;
};
template <std::same_as<McpPtyCommandStopParams> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("McpPtyCommandStopParams", json::field<&R::job_id>("job_id"));
}

}  // namespace cw::mcp::tools
