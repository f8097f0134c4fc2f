#include "daemon/server/request_audit.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "store/overloaded.h"

namespace cw::daemon::handlers {

using store::Overloaded;

namespace {

std::string number_or_null(const std::optional<std::uint32_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

std::string text_or_null(const std::optional<std::string>& value) {
    if (!value) return "null";
    std::string out;
    json::append_quoted(out, *value);
    return out;
}

}  // namespace

std::string audit_actor(const PeerIdentity& peer) {
    return std::visit(Overloaded{
                          [](const PeerIdentity::Unix& p) {
                              return fmt::format("uid={}:pid={}", p.uid, p.pid.value_or(0));
                          },
                          [](const PeerIdentity::Unknown&) { return std::string("unknown_peer"); },
                      },
                      peer.kind);
}

std::string peer_metadata_json(const PeerIdentity& peer) {
    return std::visit(Overloaded{
                          [](const PeerIdentity::Unix& p) {
                              return fmt::format(R"({{"kind":"unix","uid":{},"gid":{},"pid":{}}})", p.uid,
                                                 p.gid, number_or_null(p.pid));
                          },
                          [](const PeerIdentity::Unknown& p) {
                              return fmt::format(R"({{"kind":"unknown","reason":{}}})",
                                                 text_or_null(p.reason));
                          },
                      },
                      peer.kind);
}

store::NewAuditRecord request_audit_record(std::string_view method_name, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer) {
    store::NewAuditRecord record;
    record.action = fmt::format("ipc_{}", method_name);
    record.subject = std::string(actor_text);
    record.decision = std::string(decision);
    record.reason = std::move(reason);
    record.actor = "ipc";
    record.metadata_json = peer_metadata_json(peer);
    return record;
}

void record_request_audit(store::AuditSink& audit, std::string_view method_name, std::string_view actor_text,
                          std::string_view decision, std::optional<std::string> reason,
                          const PeerIdentity& peer) {
    // An audit failure never changes the reply and is not reported.
    (void)audit.submit(request_audit_record(method_name, actor_text, decision, std::move(reason), peer));
}

}  // namespace cw::daemon::handlers
