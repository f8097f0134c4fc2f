/*
 * Declares the reply records of the command and PTY job methods: start replies, status with an
 * optional receipt of the finished command, output tail, PTY stdin writes and stops, and the PTY
 * job list. Each struct has a json_record descriptor that maps members to same-named keys in
 * declaration order. Optional members that must appear as null are marked json::null_when_none.
 * List replies wrap vectors of entry records, and status nests a CommandReceipt, each encoded
 * through its own descriptor. Defaulted equality compares all members, which makes whole replies
 * easy to compare in round-trip checks.
 */
#pragma once

// Reply records of the command and PTY methods.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// `command_start_combed`: the ids of the new job and the bucket cursor to read from.
struct CommandStartResponse {
    // The job, bucket and probe ids come back together, so a client can address the new job and
    // read its bucket without another lookup. cursor is the bucket position to start reading from.
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t cursor = 0;

    friend bool operator==(const CommandStartResponse&, const CommandStartResponse&) = default;
};

// The key order follows the members: job_id, bucket_id, probe_id, cursor. PtyCommandStartResponse
// uses the same keys under a different record name.
template <std::same_as<CommandStartResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("CommandStartResponse", json::field<&R::job_id>("job_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::cursor>("cursor"));
}

/// `pty_command_start`: the same shape as a command start.
struct PtyCommandStartResponse {
    // This record has the same four members and keys as CommandStartResponse. It stays a distinct
    // struct because IpcResponse asserts that its alternatives are distinct types.
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t cursor = 0;

    friend bool operator==(const PtyCommandStartResponse&, const PtyCommandStartResponse&) = default;
};

template <std::same_as<PtyCommandStartResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandStartResponse", json::field<&R::job_id>("job_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::cursor>("cursor"));
}

/// What a finished command left: its exit code, suppressed line count and the last output lines.
struct CommandReceipt {
    // This is empty when no exit code was recorded. It is written as null through null_when_none
    // rather than being treated like an absent key.
    std::optional<std::int32_t> exit_code;
    std::uint64_t lines_suppressed = 0;
    // tail and tail_incomplete are separate fields. The flag is not derived from the length of
    // tail.
    std::vector<std::string> tail;
    bool tail_incomplete = false;

    friend bool operator==(const CommandReceipt&, const CommandReceipt&) = default;
};

template <std::same_as<CommandReceipt> R>
constexpr auto json_record(std::type_identity<R>) {
    // Only exit_code carries null_when_none in this record. The other three members are always
    // present.
    return json::record<R>("CommandReceipt", json::field<&R::exit_code>("exit_code", json::null_when_none),
                           json::field<&R::lines_suppressed>("lines_suppressed"),
                           json::field<&R::tail>("tail"),
                           json::field<&R::tail_incomplete>("tail_incomplete"));
}

/// `command_status`.
struct CommandStatusResponse {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    // The state defaults to Starting, so a status built before any state is assigned reports
    // Starting.
    core::JobState state = core::JobState::Starting;
    std::uint64_t frames_total = 0;
    std::uint64_t frames_stdout = 0;
    std::uint64_t frames_stderr = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t events_emitted = 0;
    // The three suppression counters are sent as independent numbers. Nothing here makes the
    // progress and dedupe counts add up to frames_suppressed.
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    // These four optionals are the only members of this record written with null_when_none. An
    // unfinished job can report null for all of them while its counters are already filled.
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::optional<std::uint64_t> duration_ms;
    // The receipt nests a CommandReceipt object when present. Its own exit_code is a second
    // optional, separate from the exit_code above.
    std::optional<CommandReceipt> receipt;

    friend bool operator==(const CommandStatusResponse&, const CommandStatusResponse&) = default;
};

template <std::same_as<CommandStatusResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    // The descriptor repeats every member in declaration order. Adding a member to the struct
    // without a field entry here leaves it out of the wire form, though defaulted equality still
    // compares it.
    return json::record<R>(
        "CommandStatusResponse", json::field<&R::job_id>("job_id"), json::field<&R::bucket_id>("bucket_id"),
        json::field<&R::probe_id>("probe_id"), json::field<&R::state>("state"),
        json::field<&R::frames_total>("frames_total"), json::field<&R::frames_stdout>("frames_stdout"),
        json::field<&R::frames_stderr>("frames_stderr"), json::field<&R::bytes_total>("bytes_total"),
        json::field<&R::events_emitted>("events_emitted"),
        json::field<&R::frames_suppressed>("frames_suppressed"),
        json::field<&R::frames_suppressed_progress>("frames_suppressed_progress"),
        json::field<&R::frames_suppressed_dedupe>("frames_suppressed_dedupe"),
        json::field<&R::exit_code>("exit_code", json::null_when_none),
        json::field<&R::signal>("signal", json::null_when_none),
        json::field<&R::duration_ms>("duration_ms", json::null_when_none),
        json::field<&R::receipt>("receipt", json::null_when_none));
}

/// `command_output_tail`.
struct CommandOutputTailResponse {
    core::JobId job_id;
    std::vector<std::string> lines;
    // returned_lines is a separate 32-bit count. Nothing in this record keeps it equal to
    // lines.size().
    std::uint32_t returned_lines = 0;
    // Two truncation flags are kept apart, one for lines and one for bytes, so a reply can report
    // either limit or both.
    bool truncated_lines = false;
    bool truncated_bytes = false;
    std::uint64_t evicted_frames = 0;

    friend bool operator==(const CommandOutputTailResponse&, const CommandOutputTailResponse&) = default;
};

template <std::same_as<CommandOutputTailResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("CommandOutputTailResponse", json::field<&R::job_id>("job_id"),
                           json::field<&R::lines>("lines"), json::field<&R::returned_lines>("returned_lines"),
                           json::field<&R::truncated_lines>("truncated_lines"),
                           json::field<&R::truncated_bytes>("truncated_bytes"),
                           json::field<&R::evicted_frames>("evicted_frames"));
}

/// `pty_command_write_stdin` (vocabulary only on this platform).
struct PtyCommandWriteStdinResponse {
    core::JobId job_id;
    // bytes_written is the count reported for this one write. secret_prompt_active is a separate
    // flag sent with it.
    std::uint64_t bytes_written = 0;
    bool secret_prompt_active = false;

    friend bool operator==(const PtyCommandWriteStdinResponse&,
                           const PtyCommandWriteStdinResponse&) = default;
};

template <std::same_as<PtyCommandWriteStdinResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandWriteStdinResponse", json::field<&R::job_id>("job_id"),
                           json::field<&R::bytes_written>("bytes_written"),
                           json::field<&R::secret_prompt_active>("secret_prompt_active"));
}

/// `pty_command_stop` (vocabulary only on this platform).
struct PtyCommandStopResponse {
    // These are the job's counters at stop time. stdin_bytes_written and secret_prompts_total are
    // PTY-only totals that a command stop lacks.
    core::JobId job_id;
    core::BucketId bucket_id;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t stdin_bytes_written = 0;
    std::uint64_t secret_prompts_total = 0;

    friend bool operator==(const PtyCommandStopResponse&, const PtyCommandStopResponse&) = default;
};

template <std::same_as<PtyCommandStopResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "PtyCommandStopResponse", json::field<&R::job_id>("job_id"), json::field<&R::bucket_id>("bucket_id"),
        json::field<&R::frames_total>("frames_total"), json::field<&R::events_emitted>("events_emitted"),
        json::field<&R::bytes_total>("bytes_total"),
        json::field<&R::stdin_bytes_written>("stdin_bytes_written"),
        json::field<&R::secret_prompts_total>("secret_prompts_total"));
}

/// One PTY job of `pty_command_list`.
struct PtyCommandListEntry {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    // argv is sent as a plain array of strings.
    std::vector<std::string> argv;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t stdin_bytes_written = 0;
    std::uint64_t secret_prompts_total = 0;
    // Unlike PtyCommandStopResponse, an entry also carries probe_id, argv and the live
    // secret_prompt_active flag.
    bool secret_prompt_active = false;

    friend bool operator==(const PtyCommandListEntry&, const PtyCommandListEntry&) = default;
};

template <std::same_as<PtyCommandListEntry> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandListEntry", json::field<&R::job_id>("job_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::argv>("argv"), json::field<&R::frames_total>("frames_total"),
                           json::field<&R::events_emitted>("events_emitted"),
                           json::field<&R::bytes_total>("bytes_total"),
                           json::field<&R::stdin_bytes_written>("stdin_bytes_written"),
                           json::field<&R::secret_prompts_total>("secret_prompts_total"),
                           json::field<&R::secret_prompt_active>("secret_prompt_active"));
}

/// `pty_command_list` (vocabulary only on this platform).
struct PtyCommandListResponse {
    // The list carries only entries, with no truncated flag, unlike ProbeListResponse.
    std::vector<PtyCommandListEntry> entries;

    friend bool operator==(const PtyCommandListResponse&, const PtyCommandListResponse&) = default;
};

template <std::same_as<PtyCommandListResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("PtyCommandListResponse", json::field<&R::entries>("entries"));
}

}  // namespace cw::ipc
