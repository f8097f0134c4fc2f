/*
 * Builds one audit row from the runtimes' fields. The row is either queued without waiting or
 * recorded with a wait. Both paths build it through runtime_row, so they produce rows of the same
 * shape.
 */
#include "daemon/services/runtime_audit.h"

#include "daemon/services/command_audit.h"

namespace cw::daemon {

namespace {

// Copies actor and profile into owned strings because the row must not borrow the caller's text.
// The other fields are moved in.
store::NewAuditRecord runtime_row(std::string_view actor, std::string_view profile, std::string action,
                                  std::string subject, std::string decision,
                                  std::optional<std::string> reason, std::optional<std::string> metadata) {
    store::NewAuditRecord row;
    row.action = std::move(action);
    // fit_subject shortens the subject before it is stored in the row.
    row.subject = command::fit_subject(subject);
    row.decision = std::move(decision);
    row.profile = std::string(profile);
    row.reason = std::move(reason);
    row.actor = std::string(actor);
    row.metadata_json = std::move(metadata);
    return row;
}

}  // namespace

void submit_runtime_audit(store::AuditSink& sink, std::string_view actor, std::string_view profile,
                          std::string action, std::string subject, std::string decision,
                          std::optional<std::string> reason, std::optional<std::string> metadata) {
    (void)sink.submit(runtime_row(actor, profile, std::move(action), std::move(subject), std::move(decision),
                                  std::move(reason), std::move(metadata)));
}

void record_runtime_audit(store::AuditSink& sink, std::string_view actor, std::string_view profile,
                          std::string action, std::string subject, std::string decision,
                          std::optional<std::string> reason, std::optional<std::string> metadata) {
    (void)sink.record(runtime_row(actor, profile, std::move(action), std::move(subject), std::move(decision),
                                  std::move(reason), std::move(metadata)));
}

}  // namespace cw::daemon
