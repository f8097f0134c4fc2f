/*
 * Promotes a pending event to a stored `SignalEvent` and enforces the pointer rule on both forms.
 * `from_pending` moves the draft's fields over under the given id. Both `check_pointer` overloads
 * feed the shared `check`, and they differ only in the id text reported on failure.
 */
#include "core/event.h"

namespace cw::core {
namespace {

// `id_text` is a callable, so the id string is built only when the check fails.
std::expected<void, ModelError> check(Severity severity, bool has_pointer, bool has_reason,
                                      const auto& id_text) {
    // Severities ranked at or below `Low` always pass; above that, either a pointer or a reason is
    // enough. For example, `Medium` with neither one fails.
    if (severity_rank(severity) <= severity_rank(Severity::Low) || has_pointer || has_reason) return {};
    return std::unexpected(
        ModelError(ModelError::PointerMissing{std::string(id_text()), std::string(severity_name(severity))}));
}

}  // namespace

SignalEvent SignalEvent::from_pending(PendingEvent&& pending, EventId event_id) {
    SignalEvent event;
    event.event_id = event_id;
    event.bucket_id = pending.bucket_id;
    // Zero marks a seq not yet assigned; the manager assigns seqs monotonically from 1 when it
    // stores the event.
    event.seq = 0;
    event.timestamp = pending.timestamp;
    event.severity = pending.severity;
    event.kind = std::move(pending.kind);
    event.summary = std::move(pending.summary);
    event.rule = pending.rule;
    event.source = pending.source;
    event.captures = std::move(pending.captures);
    event.pointer = pending.pointer;
    event.pointer_unavailable_reason = std::move(pending.pointer_unavailable_reason);
    event.tags = std::move(pending.tags);
    event.count = pending.count;
    event.first_seen = pending.first_seen;
    event.last_seen = pending.last_seen;
    event.suppressed = pending.suppressed;
    return event;
}

std::expected<void, ModelError> check_pointer(const PendingEvent& event) {
    return check(event.severity, event.pointer.has_value(), event.pointer_unavailable_reason.has_value(),
                 [] { return std::string("<draft>"); });
}

std::expected<void, ModelError> check_pointer(const SignalEvent& event) {
    return check(event.severity, event.pointer.has_value(), event.pointer_unavailable_reason.has_value(),
                 [&] { return event.event_id.to_string(); });
}

}  // namespace cw::core
