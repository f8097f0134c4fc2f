/*
 * Builds an audit row from the runtime's values and submits it to the sink. The subject passes
 * through `fit_subject`. The submit result is discarded, so a refused row is not reported to the
 * caller.
 */
#include "daemon/runtime_audit.h"

#include "daemon/command_audit.h"

namespace cw::daemon {

void submit_runtime_audit(store::AuditSink& sink, std::string_view actor, std::string_view profile,
                          std::string action, std::string subject, std::string decision,
                          std::optional<std::string> reason, std::optional<std::string> metadata) {
    store::NewAuditRecord row;
    row.action = std::move(action);
    row.subject = command::fit_subject(subject);
    row.decision = std::move(decision);
    row.profile = std::string(profile);
    row.reason = std::move(reason);
    row.actor = std::string(actor);
    row.metadata_json = std::move(metadata);
    (void)sink.submit(std::move(row));
}

}  // namespace cw::daemon
