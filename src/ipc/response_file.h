/*
 * Declares the reply records of the file methods: a window of numbered lines, search hits, and the
 * start, stop and list replies of file watches. Every record has a json_record descriptor that
 * maps members to same-named keys in declaration order. std::filesystem::path members are routed
 * through path_codec in each descriptor that has one. Watches reuse core::JobId as their watch id,
 * and start and stop replies pair it with the bucket that receives the watch's events. Defaulted
 * equality compares all members.
 */
#pragma once

// Reply records of the file methods.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <type_traits>

#include "core/event_json.h"
#include "core/job.h"
#include "core/rule_json.h"
#include "ipc/codecs.h"
#include "json/record.h"

namespace cw::ipc {

/// One line of a file window.
struct FileLine {
    // Each line carries both its line number and its byte offset, so a client can use either one
    // as a position.
    std::uint64_t line = 0;
    std::uint64_t byte_offset = 0;
    std::string text;

    friend bool operator==(const FileLine&, const FileLine&) = default;
};

template <std::same_as<FileLine> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileLine", json::field<&R::line>("line"),
                           json::field<&R::byte_offset>("byte_offset"), json::field<&R::text>("text"));
}

/// `file_read_window`.
struct FileReadWindowResponse {
    // A path has no default JSON form here. Every descriptor that sends one passes path_codec
    // explicitly.
    std::filesystem::path path;
    std::vector<FileLine> lines;
    std::uint64_t file_bytes = 0;
    bool truncated = false;
    // next_byte_offset is sent as given, next to truncated and file_bytes. This record does not
    // compute it from the lines.
    std::uint64_t next_byte_offset = 0;

    friend bool operator==(const FileReadWindowResponse&, const FileReadWindowResponse&) = default;
};

template <std::same_as<FileReadWindowResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    // path_codec is the one non-default codec in this descriptor. The other fields use their
    // type's default encoding.
    return json::record<R>("FileReadWindowResponse", json::field<&R::path>("path", path_codec),
                           json::field<&R::lines>("lines"), json::field<&R::file_bytes>("file_bytes"),
                           json::field<&R::truncated>("truncated"),
                           json::field<&R::next_byte_offset>("next_byte_offset"));
}

/// One hit of `file_search`.
struct FileSearchMatch {
    std::uint64_t line = 0;
    std::uint64_t byte_offset = 0;
    // The snippet is a string apart from the line number and offset. It need not be the whole
    // line.
    std::string snippet;

    friend bool operator==(const FileSearchMatch&, const FileSearchMatch&) = default;
};

template <std::same_as<FileSearchMatch> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileSearchMatch", json::field<&R::line>("line"),
                           json::field<&R::byte_offset>("byte_offset"), json::field<&R::snippet>("snippet"));
}

/// `file_search`.
struct FileSearchResponse {
    std::filesystem::path path;
    std::vector<FileSearchMatch> matches;
    // truncated and bytes_scanned are reported independently of how many matches the vector holds.
    bool truncated = false;
    std::uint64_t bytes_scanned = 0;

    friend bool operator==(const FileSearchResponse&, const FileSearchResponse&) = default;
};

template <std::same_as<FileSearchResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileSearchResponse", json::field<&R::path>("path", path_codec),
                           json::field<&R::matches>("matches"), json::field<&R::truncated>("truncated"),
                           json::field<&R::bytes_scanned>("bytes_scanned"));
}

/// `file_watch_start`; a watch is named by a job id.
struct FileWatchStartResponse {
    // The member is named watch_id but typed core::JobId, and it is written under the key
    // "watch_id".
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    // cursor is the bucket position returned with the new watch, matching the cursor of a command
    // start.
    std::uint64_t cursor = 0;

    friend bool operator==(const FileWatchStartResponse&, const FileWatchStartResponse&) = default;
};

template <std::same_as<FileWatchStartResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileWatchStartResponse", json::field<&R::watch_id>("watch_id"),
                           json::field<&R::bucket_id>("bucket_id"), json::field<&R::probe_id>("probe_id"),
                           json::field<&R::cursor>("cursor"));
}

/// `file_watch_stop`: the stopped watch's final counters.
struct FileWatchStopResponse {
    // The stop reply repeats watch_id and bucket_id with the final frame, event and byte totals,
    // but no path or probe id.
    core::JobId watch_id;
    core::BucketId bucket_id;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;

    friend bool operator==(const FileWatchStopResponse&, const FileWatchStopResponse&) = default;
};

template <std::same_as<FileWatchStopResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "FileWatchStopResponse", json::field<&R::watch_id>("watch_id"),
        json::field<&R::bucket_id>("bucket_id"), json::field<&R::frames_total>("frames_total"),
        json::field<&R::events_emitted>("events_emitted"), json::field<&R::bytes_total>("bytes_total"));
}

/// One live watch of `file_watch_list`.
struct FileWatchListEntry {
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    // The list entry adds probe_id and path to the stop counters. The path is encoded with
    // path_codec, as in the other file records.
    std::filesystem::path path;
    std::uint64_t frames_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t bytes_total = 0;

    friend bool operator==(const FileWatchListEntry&, const FileWatchListEntry&) = default;
};

template <std::same_as<FileWatchListEntry> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>(
        "FileWatchListEntry", json::field<&R::watch_id>("watch_id"), json::field<&R::bucket_id>("bucket_id"),
        json::field<&R::probe_id>("probe_id"), json::field<&R::path>("path", path_codec),
        json::field<&R::frames_total>("frames_total"), json::field<&R::events_emitted>("events_emitted"),
        json::field<&R::bytes_total>("bytes_total"));
}

/// `file_watch_list`.
struct FileWatchListResponse {
    // The list has no truncated flag, so every entry given is sent.
    std::vector<FileWatchListEntry> entries;

    friend bool operator==(const FileWatchListResponse&, const FileWatchListResponse&) = default;
};

template <std::same_as<FileWatchListResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("FileWatchListResponse", json::field<&R::entries>("entries"));
}

}  // namespace cw::ipc
