/*
 * Builds the request audit row and its caller texts from a `PeerIdentity`, and bridges the audit
 * sink's callback into an awaitable. `audit_actor` and `peer_metadata_json` feed
 * `request_audit_record`. `record_request_audit` passes that row to `await_stored`, whose
 * `StoreRow` initiation hands it to the sink and posts the sink's answer back onto the awaiting
 * coroutine's executor.
 */
#include "daemon/server/request_audit.h"

#include <fmt/format.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/overloaded.h"
#include "json/writer.h"

namespace cw::daemon {

using cw::core::Overloaded;

namespace {

// Absent values print as the bare JSON literal null, so the field keeps its place in the fixed key
// order.
std::string number_or_null(const std::optional<std::uint32_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

// A present reason is quoted by `json::append_quoted` so it stands as a JSON string value; an
// absent one is null.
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
                              // A Unix peer with uid 1000 and no pid gives "uid=1000:pid=0", so an
                              // unknown pid and pid 0 print alike here. The metadata JSON still
                              // tells them apart.
                              return fmt::format("uid={}:pid={}", p.uid, p.pid.value_or(0));
                          },
                          [](const PeerIdentity::Unknown&) { return std::string("unknown_peer"); },
                      },
                      peer.kind);
}

std::string peer_metadata_json(const PeerIdentity& peer) {
    return std::visit(Overloaded{
                          [](const PeerIdentity::Unix& p) {
                              // Doubled braces are literal braces in fmt. For uid 1000, gid 100
                              // and pid 42 this gives
                              // {"kind":"unix","uid":1000,"gid":100,"pid":42}.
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

store::NewAuditRecord request_audit_record(cw::ipc::Method method, std::string_view actor_text,
                                           std::string_view decision, std::optional<std::string> reason,
                                           const PeerIdentity& peer) {
    store::NewAuditRecord record;
    // The action text comes from the method's row in the method table, not from the caller.
    record.action = std::string(cw::ipc::method_row(method).audit_action);
    record.subject = std::string(actor_text);
    record.decision = std::string(decision);
    record.reason = std::move(reason);
    // The actor is always the fixed word "ipc"; the peer's own text goes in `subject` and its
    // details in `metadata_json`.
    record.actor = "ipc";
    record.metadata_json = peer_metadata_json(peer);
    return record;
}

namespace {

namespace asio = boost::asio;
using Stored = std::expected<std::int64_t, store::StoreError>;

/// Starts the wait: the row goes to the sink, whose answer (on the store's thread) is posted back to
/// the waiting coroutine's executor, which counts it as pending work until then.
struct StoreRow {
    store::AuditSink* audit;

    template <typename Handler>
    void operator()(Handler handler, store::NewAuditRecord row) const {
        // Tracking outstanding work keeps the coroutine's execution context counted as busy while
        // the store holds the row. Its run loop therefore does not return before the answer is
        // posted back.
        auto executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The sink calls this on the store's thread; the handler must not be invoked there, or the
        // coroutine would resume off its own executor.
        audit->record_then(std::move(row), [handler = std::move(handler),
                                            executor = std::move(executor)](Stored stored) mutable {
            // Posting moves both the handler and the answer onto the coroutine's executor before
            // the coroutine resumes.
            asio::post(executor, [handler = std::move(handler), stored = std::move(stored)]() mutable {
                std::move(handler)(std::move(stored));
            });
        });
    }
};

}  // namespace

// Plain functions rather than coroutines: the row is built and moved into the operation before the
// caller suspends, so nothing here lives in a coroutine frame.
asio::awaitable<Stored> await_stored(store::AuditSink& audit, store::NewAuditRecord row) {
    // The completion signature void(Stored) makes a co_await on the returned awaitable yield
    // exactly the sink's answer, committed id or `StoreError`.
    return asio::async_initiate<decltype(asio::use_awaitable), void(Stored)>(
        StoreRow{&audit}, asio::use_awaitable, std::move(row));
}

asio::awaitable<Stored> record_request_audit(store::AuditSink& audit, cw::ipc::Method method,
                                             std::string_view actor_text, std::string_view decision,
                                             std::optional<std::string> reason, const PeerIdentity& peer) {
    return await_stored(audit, request_audit_record(method, actor_text, decision, std::move(reason), peer));
}

}  // namespace cw::daemon
