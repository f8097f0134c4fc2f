/*
 * Turns peer identities and domain errors into the text the IPC layer sends and stores. A peer is
 * rendered twice: as a short actor string for the audit subject, and as a JSON object for the
 * audit metadata. Both are built by visiting the identity variant with an overload set. The error
 * mappers translate core, store and command-runtime errors into `IpcError` codes, with Internal
 * for every case not named.
 */
#include "daemon/server/handler_conventions.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "platform/utf8.h"

namespace cw::daemon::handlers {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

namespace {

// Merges the lambdas into one visitor for `std::visit`; the deduction guide lets brace
// initialization build it without naming the lambda types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent value becomes null, so the JSON field is present either way.
std::string number_or_null(const std::optional<std::uint32_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

// Quoting and escaping are left to `json::append_quoted`.
std::string text_or_null(const std::optional<std::string>& value) {
    if (!value) return "null";
    std::string out;
    json::append_quoted(out, *value);
    return out;
}

}  // namespace

// A missing pid prints as 0, so "pid=0" stands both for pid 0 and for none.
std::string audit_actor(const PeerIdentity& peer) {
    return std::visit(Overloaded{
                          [](const PeerIdentity::Windows& p) {
                              return fmt::format("sid={}:pid={}", p.sid, p.pid.value_or(0));
                          },
                          [](const PeerIdentity::Unix& p) {
                              return fmt::format("uid={}:pid={}", p.uid, p.pid.value_or(0));
                          },
                          [](const PeerIdentity::Unknown&) { return std::string("unknown_peer"); },
                      },
                      peer.kind);
}

std::string peer_metadata_json(const PeerIdentity& peer) {
    return std::visit(
        Overloaded{
            [](const PeerIdentity::Windows& p) {
                std::optional<std::string> image;
                // The image goes in only when its native form is valid UTF-8; otherwise the field
                // is null.
                if (p.image && platform::is_valid_utf8(p.image->native())) image = p.image->native();
                // Doubled braces are literal braces in fmt. The inserted values are already JSON
                // text (quoted strings, numbers or null), so they go in unquoted.
                return fmt::format(R"({{"kind":"windows","sid":{},"pid":{},"image":{}}})",
                                   text_or_null(p.sid), number_or_null(p.pid), text_or_null(image));
            },
            [](const PeerIdentity::Unix& p) {
                // uid and gid are always bare numbers; only pid may be null.
                return fmt::format(R"({{"kind":"unix","uid":{},"gid":{},"pid":{}}})", p.uid, p.gid,
                                   number_or_null(p.pid));
            },
            [](const PeerIdentity::Unknown& p) {
                return fmt::format(R"({{"kind":"unknown","reason":{}}})", text_or_null(p.reason));
            },
        },
        peer.kind);
}

store::NewAuditRecord request_audit_record(std::string_view method_name, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer) {
    store::NewAuditRecord record;
    // The method name is prefixed, so method "shutdown" gives action "ipc_shutdown". The actor
    // field is always "ipc", while the peer's text goes to the subject.
    record.action = fmt::format("ipc_{}", method_name);
    record.subject = std::string(actor_text);
    record.decision = std::string(decision);
    record.reason = std::move(reason);
    record.actor = "ipc";
    record.metadata_json = peer_metadata_json(peer);
    return record;
}

// Builds the record and discards whatever `record` returns.
void record_request_audit(store::AuditSink& audit, std::string_view method_name, std::string_view actor_text,
                          std::string_view decision, std::optional<std::string> reason,
                          const PeerIdentity& peer) {
    // An audit failure never changes the reply and is not reported.
    (void)audit.record(request_audit_record(method_name, actor_text, decision, std::move(reason), peer));
}

// Only BucketNotFound keeps a code of its own; every other core error becomes Internal, carrying
// the error's text.
IpcError error_reply(const core::CoreError& error) {
    if (error.is<core::CoreError::BucketNotFound>()) return {IpcErrorCode::BucketNotFound, error.to_string()};
    return {IpcErrorCode::Internal, error.to_string()};
}

// For the two named kinds only the bare detail is sent; every other kind sends its display text as
// Internal.
IpcError store_error_reply(const store::StoreError& error) {
    switch (error.kind) {
        case store::StoreError::Kind::InvalidStoredPayload:
            return {IpcErrorCode::RuleInvalid, error.detail};
        case store::StoreError::Kind::StoreUnavailable:
            return {IpcErrorCode::Internal, error.detail};
        default:
            return {IpcErrorCode::Internal, error.display()};
    }
}

// Each named alternative gets its code and a message built here. The generic lambda loses to an
// exact non-template match, so it handles only the remaining alternatives, sending the whole
// error's text as Internal.
IpcError command_error_reply(const CommandRuntimeError& error) {
    using E = CommandRuntimeError;
    return std::visit(
        Overloaded{
            [](const E::PolicyDenied& e) {
                return IpcError{IpcErrorCode::PolicyDenied, e.reason};
            },
            [](const E::ShellInterpreterDenied& e) {
                return IpcError{
                    IpcErrorCode::ShellInterpreterDenied,
                    fmt::format("shell interpreter '{}' denied; command_start_combed is not a shell bridge",
                                e.program)};
            },
            [](const E::EmptyArgv&) {
                return IpcError{IpcErrorCode::ArgvInvalid, "argv must not be empty"};
            },
            [](const E::ArgvTooLong& e) {
                return IpcError{IpcErrorCode::ArgvInvalid, fmt::format("argv too long: {}", e.count)};
            },
            [](const E::ArgvItemTooLong& e) {
                return IpcError{IpcErrorCode::ArgvInvalid,
                                fmt::format("argv[{}] is {} bytes; exceeds per-item cap", e.index, e.length)};
            },
            [](const E::SifterBuild& e) {
                return IpcError{IpcErrorCode::RuleInvalid,
                                fmt::format("inline rule compile failed: {}", e.text)};
            },
            [](const E::UnknownJob& e) {
                return IpcError{IpcErrorCode::UnknownJob,
                                fmt::format("unknown job: {}", e.job_id.to_string())};
            },
            [&error](const auto&) {
                return IpcError{IpcErrorCode::Internal, error.to_string()};
            },
        },
        error.detail);
}

}  // namespace cw::daemon::handlers
