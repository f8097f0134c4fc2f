#pragma once

// Reply records of the command and PTY methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wire_values.h"

namespace cw::ipc {

/// `command_start_combed`: the ids of the new job and the bucket cursor to read from.
struct CommandStartResponse {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t cursor = 0;

    static auto wire_fields() {
        using R = CommandStartResponse;
        return std::tuple{required("job_id", &R::job_id), required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id), required("cursor", &R::cursor)};
    }
    friend bool operator==(const CommandStartResponse&, const CommandStartResponse&) = default;
};

/// `pty_command_start`: the same shape as a command start.
struct PtyCommandStartResponse {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t cursor = 0;

    static auto wire_fields() {
        using R = PtyCommandStartResponse;
        return std::tuple{required("job_id", &R::job_id), required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id), required("cursor", &R::cursor)};
    }
    friend bool operator==(const PtyCommandStartResponse&, const PtyCommandStartResponse&) = default;
};

/// What a finished command left: its exit code, suppressed line count and the last output lines.
struct CommandReceipt {
    std::optional<std::int32_t> exit_code;
    std::uint64_t lines_suppressed = 0;
    std::vector<std::string> tail;
    bool tail_incomplete = false;

    static auto wire_fields() {
        using R = CommandReceipt;
        return std::tuple{or_null("exit_code", &R::exit_code),
                          required("lines_suppressed", &R::lines_suppressed), required("tail", &R::tail),
                          required("tail_incomplete", &R::tail_incomplete)};
    }
    friend bool operator==(const CommandReceipt&, const CommandReceipt&) = default;
};

/// `command_status`.
struct CommandStatusResponse {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    core::JobState state = core::JobState::Starting;
    std::uint64_t frames_total = 0;
    std::uint64_t frames_stdout = 0;
    std::uint64_t frames_stderr = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::optional<std::uint64_t> duration_ms;
    std::optional<CommandReceipt> receipt;

    static auto wire_fields() {
        using R = CommandStatusResponse;
        return std::tuple{required("job_id", &R::job_id),
                          required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id),
                          required("state", &R::state),
                          required("frames_total", &R::frames_total),
                          required("frames_stdout", &R::frames_stdout),
                          required("frames_stderr", &R::frames_stderr),
                          required("bytes_total", &R::bytes_total),
                          required("events_emitted", &R::events_emitted),
                          required("frames_suppressed", &R::frames_suppressed),
                          required("frames_suppressed_progress", &R::frames_suppressed_progress),
                          required("frames_suppressed_dedupe", &R::frames_suppressed_dedupe),
                          or_null("exit_code", &R::exit_code),
                          or_null("signal", &R::signal),
                          or_null("duration_ms", &R::duration_ms),
                          or_null("receipt", &R::receipt)};
    }
    friend bool operator==(const CommandStatusResponse&, const CommandStatusResponse&) = default;
};

/// `command_output_tail`.
struct CommandOutputTailResponse {
    core::JobId job_id;
    std::vector<std::string> lines;
    std::uint32_t returned_lines = 0;
    bool truncated_lines = false;
    bool truncated_bytes = false;
    std::uint64_t evicted_frames = 0;

    static auto wire_fields() {
        using R = CommandOutputTailResponse;
        return std::tuple{required("job_id", &R::job_id),
                          required("lines", &R::lines),
                          required("returned_lines", &R::returned_lines),
                          required("truncated_lines", &R::truncated_lines),
                          required("truncated_bytes", &R::truncated_bytes),
                          required("evicted_frames", &R::evicted_frames)};
    }
    friend bool operator==(const CommandOutputTailResponse&, const CommandOutputTailResponse&) = default;
};

/// `pty_command_write_stdin` (vocabulary only on this platform).
struct PtyCommandWriteStdinResponse {
    core::JobId job_id;
    std::uint64_t bytes_written = 0;
    bool secret_prompt_active = false;

    static auto wire_fields() {
        using R = PtyCommandWriteStdinResponse;
        return std::tuple{required("job_id", &R::job_id), required("bytes_written", &R::bytes_written),
                          required("secret_prompt_active", &R::secret_prompt_active)};
    }
    friend bool operator==(const PtyCommandWriteStdinResponse&,
                           const PtyCommandWriteStdinResponse&) = default;
};

/// `pty_command_stop` (vocabulary only on this platform).
struct PtyCommandStopResponse {
    core::JobId job_id;
    core::BucketId bucket_id;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t stdin_bytes_written = 0;
    std::uint64_t secret_prompts_total = 0;

    static auto wire_fields() {
        using R = PtyCommandStopResponse;
        return std::tuple{required("job_id", &R::job_id),
                          required("bucket_id", &R::bucket_id),
                          required("frames_total", &R::frames_total),
                          required("events_emitted", &R::events_emitted),
                          required("bytes_total", &R::bytes_total),
                          required("stdin_bytes_written", &R::stdin_bytes_written),
                          required("secret_prompts_total", &R::secret_prompts_total)};
    }
    friend bool operator==(const PtyCommandStopResponse&, const PtyCommandStopResponse&) = default;
};

/// One PTY job of `pty_command_list`.
struct PtyCommandListEntry {
    core::JobId job_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::vector<std::string> argv;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t stdin_bytes_written = 0;
    std::uint64_t secret_prompts_total = 0;
    bool secret_prompt_active = false;

    static auto wire_fields() {
        using R = PtyCommandListEntry;
        return std::tuple{required("job_id", &R::job_id),
                          required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id),
                          required("argv", &R::argv),
                          required("frames_total", &R::frames_total),
                          required("events_emitted", &R::events_emitted),
                          required("bytes_total", &R::bytes_total),
                          required("stdin_bytes_written", &R::stdin_bytes_written),
                          required("secret_prompts_total", &R::secret_prompts_total),
                          required("secret_prompt_active", &R::secret_prompt_active)};
    }
    friend bool operator==(const PtyCommandListEntry&, const PtyCommandListEntry&) = default;
};

/// `pty_command_list` (vocabulary only on this platform).
struct PtyCommandListResponse {
    std::vector<PtyCommandListEntry> entries;

    static auto wire_fields() {
        using R = PtyCommandListResponse;
        return std::tuple{required("entries", &R::entries)};
    }
    friend bool operator==(const PtyCommandListResponse&, const PtyCommandListResponse&) = default;
};

}  // namespace cw::ipc
