#pragma once

// Reply records of the file methods.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc/wire_values.h"

namespace cw::ipc {

/// One line of a file window.
struct FileLine {
    std::uint64_t line = 0;
    std::uint64_t byte_offset = 0;
    std::string text;

    static auto wire_fields() {
        using R = FileLine;
        return std::tuple{required("line", &R::line), required("byte_offset", &R::byte_offset),
                          required("text", &R::text)};
    }
    friend bool operator==(const FileLine&, const FileLine&) = default;
};

/// `file_read_window`.
struct FileReadWindowResponse {
    std::filesystem::path path;
    std::vector<FileLine> lines;
    std::uint64_t file_bytes = 0;
    bool truncated = false;
    std::uint64_t next_byte_offset = 0;

    static auto wire_fields() {
        using R = FileReadWindowResponse;
        return std::tuple{required("path", &R::path), required("lines", &R::lines),
                          required("file_bytes", &R::file_bytes), required("truncated", &R::truncated),
                          required("next_byte_offset", &R::next_byte_offset)};
    }
    friend bool operator==(const FileReadWindowResponse&, const FileReadWindowResponse&) = default;
};

/// One hit of `file_search`.
struct FileSearchMatch {
    std::uint64_t line = 0;
    std::uint64_t byte_offset = 0;
    std::string snippet;

    static auto wire_fields() {
        using R = FileSearchMatch;
        return std::tuple{required("line", &R::line), required("byte_offset", &R::byte_offset),
                          required("snippet", &R::snippet)};
    }
    friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
};

/// `file_search`.
struct FileSearchResponse {
    std::filesystem::path path;
    std::vector<FileSearchMatch> matches;
    bool truncated = false;
    std::uint64_t bytes_scanned = 0;

    static auto wire_fields() {
        using R = FileSearchResponse;
        return std::tuple{required("path", &R::path), required("matches", &R::matches),
                          required("truncated", &R::truncated), required("bytes_scanned", &R::bytes_scanned)};
    }
    friend bool operator==(const FileSearchResponse&, const FileSearchResponse&) = default;
};

/// `file_watch_start`; a watch is named by a job id.
struct FileWatchStartResponse {
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::uint64_t cursor = 0;

    static auto wire_fields() {
        using R = FileWatchStartResponse;
        return std::tuple{required("watch_id", &R::watch_id), required("bucket_id", &R::bucket_id),
                          required("probe_id", &R::probe_id), required("cursor", &R::cursor)};
    }
    friend bool operator==(const FileWatchStartResponse&, const FileWatchStartResponse&) = default;
};

/// `file_watch_stop`: the stopped watch's final counters.
struct FileWatchStopResponse {
    core::JobId watch_id;
    core::BucketId bucket_id;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;

    static auto wire_fields() {
        using R = FileWatchStopResponse;
        return std::tuple{required("watch_id", &R::watch_id), required("bucket_id", &R::bucket_id),
                          required("frames_total", &R::frames_total),
                          required("events_emitted", &R::events_emitted),
                          required("bytes_total", &R::bytes_total)};
    }
    friend bool operator==(const FileWatchStopResponse&, const FileWatchStopResponse&) = default;
};

/// One live watch of `file_watch_list`.
struct FileWatchListEntry {
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    std::filesystem::path path;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;

    static auto wire_fields() {
        using R = FileWatchListEntry;
        return std::tuple{
            required("watch_id", &R::watch_id),         required("bucket_id", &R::bucket_id),
            required("probe_id", &R::probe_id),         required("path", &R::path),
            required("frames_total", &R::frames_total), required("events_emitted", &R::events_emitted),
            required("bytes_total", &R::bytes_total)};
    }
    friend bool operator==(const FileWatchListEntry&, const FileWatchListEntry&) = default;
};

/// `file_watch_list`.
struct FileWatchListResponse {
    std::vector<FileWatchListEntry> entries;

    static auto wire_fields() {
        using R = FileWatchListResponse;
        return std::tuple{required("entries", &R::entries)};
    }
    friend bool operator==(const FileWatchListResponse&, const FileWatchListResponse&) = default;
};

}  // namespace cw::ipc
