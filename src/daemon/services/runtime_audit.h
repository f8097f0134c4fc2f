#pragma once

// The audit rows of the command and watch runtimes. Most are written from paths that must not wait on
// the store (exit watchers, probe callbacks), so they are handed over, not awaited; the rows of a
// request's own outcome are awaited on its blocking-work thread, before the request is answered.

#include <optional>
#include <string>
#include <string_view>

#include "store/audit_sink.h"

namespace cw::daemon {

/// Hands one row with `actor` and `profile` to `sink` without waiting for it to be written; the sink's
/// queue keeps the order, so a later `since` sees it. The subject is cut to the store's limit at a
/// character boundary; a refused row is dropped, as an audit failure never changes an operation.
void submit_runtime_audit(store::AuditSink& sink, std::string_view actor, std::string_view profile,
                          std::string action, std::string subject, std::string decision,
                          std::optional<std::string> reason, std::optional<std::string> metadata);

/// The same row, written before this returns: the caller's thread waits until the store has committed
/// it or refused it (a refusal changes nothing for the operation). Never on an I/O thread.
void record_runtime_audit(store::AuditSink& sink, std::string_view actor, std::string_view profile,
                          std::string action, std::string subject, std::string decision,
                          std::optional<std::string> reason, std::optional<std::string> metadata);

}  // namespace cw::daemon
