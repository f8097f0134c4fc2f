#pragma once

// Reply records of `audit_since`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/wire_fields.h"

namespace cw::ipc {

/// One audit row as sent; the timestamp is the stored text and the metadata a JSON document carried as
/// one string.
struct AuditRowWire {
    std::uint64_t audit_id = 0;
    std::string timestamp;
    std::string action;
    std::string subject;
    std::string decision;
    std::optional<std::string> profile;
    std::optional<std::string> reason;
    std::optional<std::string> actor;
    std::optional<std::string> metadata_json;

    static auto wire_fields() {
        using R = AuditRowWire;
        return std::tuple{required("audit_id", &R::audit_id),
                          required("timestamp", &R::timestamp),
                          required("action", &R::action),
                          required("subject", &R::subject),
                          required("decision", &R::decision),
                          omitted("profile", &R::profile),
                          omitted("reason", &R::reason),
                          omitted("actor", &R::actor),
                          omitted("metadata_json", &R::metadata_json)};
    }
    friend bool operator==(const AuditRowWire&, const AuditRowWire&) = default;
};

/// `audit_since`.
struct AuditSinceResponse {
    std::uint64_t cursor_in = 0;
    std::uint64_t next_cursor = 0;
    std::vector<AuditRowWire> rows;

    static auto wire_fields() {
        using R = AuditSinceResponse;
        return std::tuple{required("cursor_in", &R::cursor_in), required("next_cursor", &R::next_cursor),
                          required("rows", &R::rows)};
    }
    friend bool operator==(const AuditSinceResponse&, const AuditSinceResponse&) = default;
};

}  // namespace cw::ipc
