/*
 * Declares the reply records of audit_since: a page of audit rows plus the cursor pair that frames
 * it. Each struct is paired with a json_record descriptor, found through the type_identity
 * overload and constrained by same_as so that it matches exactly one type. The descriptor lists
 * the members in declaration order, each with its JSON key. Defaulted equality compares every
 * member.
 */
#pragma once

// Reply records of `audit_since`.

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

/// One audit row as sent; the timestamp is the stored text and the metadata a JSON document carried as
/// one string.
struct AuditRowWire {
    // The key strings in the descriptor below match these member names one for one. Renaming a
    // member does not change the wire key unless the string is edited too.
    std::uint64_t audit_id = 0;
    std::string timestamp;
    std::string action;
    std::string subject;
    std::string decision;
    // These four optionals are registered without json::null_when_none, unlike the optional fields
    // of other reply records. They follow the record codec's default treatment of an empty
    // optional.
    std::optional<std::string> profile;
    std::optional<std::string> reason;
    std::optional<std::string> actor;
    // The metadata stays an opaque string here. Nothing in this record parses or checks it as
    // JSON.
    std::optional<std::string> metadata_json;

    friend bool operator==(const AuditRowWire&, const AuditRowWire&) = default;
};

template <std::same_as<AuditRowWire> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("AuditRowWire", json::field<&R::audit_id>("audit_id"),
                           json::field<&R::timestamp>("timestamp"), json::field<&R::action>("action"),
                           json::field<&R::subject>("subject"), json::field<&R::decision>("decision"),
                           json::field<&R::profile>("profile"), json::field<&R::reason>("reason"),
                           json::field<&R::actor>("actor"), json::field<&R::metadata_json>("metadata_json"));
}

/// `audit_since`.
struct AuditSinceResponse {
    // The two cursors are separate fields. Nothing in this record ties them to each other or to
    // the number of rows.
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    std::vector<AuditRowWire> rows;

    friend bool operator==(const AuditSinceResponse&, const AuditSinceResponse&) = default;
};

template <std::same_as<AuditSinceResponse> R>
constexpr auto json_record(std::type_identity<R>) {
    return json::record<R>("AuditSinceResponse", json::field<&R::cursor_in>("cursor_in"),
                           json::field<&R::next_cursor>("next_cursor"), json::field<&R::rows>("rows"));
}

}  // namespace cw::ipc
