#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/activation_scope.h"
#include "core/rule.h"
#include "store/activations.h"
#include "store/audit.h"
#include "store/builtin_packs.h"
#include "store/error.h"
#include "store/registry.h"
#include "store/sqlite.h"

namespace cw::store {

/// The operations the store actor serves, each owning everything it carries.
namespace op {
struct EnsureAudit {};
struct EnsureRegistry {};
struct RecordAudit {
    NewAuditRecord record;
};
/// Rows handed over together (the events of one probe read): one message and one transaction.
struct RecordAuditBatch {
    AuditRows records;
};
struct AuditSince {
    AuditQuery query;
};
struct AuditCount {};
struct ListActiveRuleDefsScoped {};
struct SearchRules {
    std::string query;
    std::optional<std::uint64_t> limit;
};
struct GetRuleVersion {
    std::string rule_id;
    std::uint32_t version = 0;
};
struct GetLatestRule {
    std::string rule_id;
};
struct CreateRuleVersion {
    core::RuleDefinition definition;
};
struct RecordActivationScoped {
    std::string rule_id;
    std::uint32_t version = 0;
    core::ActivationScope scope;
    std::optional<std::string> profile;
    std::optional<std::string> actor;
};
struct ImportRulePackByName {
    std::string name;
    bool activate = false;
};
struct DeactivateRuleScoped {
    std::string rule_id;
    std::uint32_t version = 0;
    core::ActivationScope scope;
};
struct Shutdown {};
}  // namespace op

using StoreOp =
    std::variant<op::EnsureAudit, op::EnsureRegistry, op::RecordAudit, op::AuditSince, op::AuditCount,
                 op::ListActiveRuleDefsScoped, op::SearchRules, op::GetRuleVersion, op::GetLatestRule,
                 op::CreateRuleVersion, op::RecordActivationScoped, op::ImportRulePackByName,
                 op::DeactivateRuleScoped, op::Shutdown, op::RecordAuditBatch>;

/// The variant name of an operation, e.g. "AuditCount".
std::string_view op_name(const StoreOp& operation);

/// The answers of successful operations.
namespace reply {
struct Unit {};
struct AuditId {
    std::int64_t id = 0;
};
struct AuditRows {
    std::vector<AuditRow> rows;
};
struct AuditCount {
    std::uint64_t count = 0;
};
struct ActiveRuleDefs {
    std::vector<ActiveRuleDef> defs;
    std::vector<UnreadableActivation> unreadable;
};
struct RuleSearchHits {
    std::vector<RuleSearchHit> hits;
};
struct OptionalRuleDef {
    std::optional<core::RuleDefinition> definition;
};
struct Version {
    std::uint32_t version = 0;
};
struct Import {
    ImportResult result;
};
struct Bool {
    bool value = false;
};
struct AuditBatch {
    std::uint64_t stored = 0;
    std::uint64_t dropped = 0;
    std::optional<StoreError> last_failure;
};
}  // namespace reply

using StoreReply = std::variant<reply::Unit, reply::AuditId, reply::AuditRows, reply::AuditCount,
                                reply::ActiveRuleDefs, reply::RuleSearchHits, reply::OptionalRuleDef,
                                reply::Version, reply::Import, reply::Bool, reply::AuditBatch>;

/// The derived debug text of a reply: the variant name, then its payload in parentheses, e.g. "AuditCount(0)"
/// or "Unit".
std::string debug_text(const StoreReply& answer);

using StoreResult = std::expected<StoreReply, StoreError>;

/// What the actor runs for one operation on its connection. The store's own functions are the default;
/// tests hand in others to make an operation fail, block or answer oddly.
using StoreFunctions = std::function<StoreResult(Connection&, StoreOp&)>;

/// Receives the answer of an operation handed over with `StoreClient::call_async`, once, on the actor's
/// thread; it must neither block nor throw.
using StoreDone = std::move_only_function<void(StoreResult)>;

/// Hears how many audit rows the store could not write since it last heard, and the failure of the last
/// of them; on the actor's thread, only when rows were dropped. It must neither block nor throw.
using DroppedAuditRows = std::function<void(std::uint64_t rows, const StoreError& last_failure)>;

/// Runs the store function of `operation` and wraps its value in the reply of its row.
StoreResult run_store_function(Connection& conn, StoreOp& operation);

/// A cheap, shared handle on the store actor: the one thread ("cw-store-actor") that owns the database
/// connection and serves operations one at a time, in arrival order, from a bounded queue of 1024.
/// Every call blocks its caller until the answer comes, with no time limit. The actor stops on `shutdown`
/// (serving what is queued, then checkpointing), or when the last handle is dropped; in both cases its
/// thread is joined, never left running unowned.
class StoreClient {
  public:
    static constexpr std::size_t kQueueCapacity = 1024;

    /// Opens the database and starts the actor.
    static std::expected<StoreClient, StoreError> spawn(const std::filesystem::path& db_path);
    /// Starts the actor on an open connection.
    static std::expected<StoreClient, StoreError> start(Connection conn,
                                                        StoreFunctions functions = run_store_function);

    StoreResult call(StoreOp operation) const;

    /// Hands the operation to the actor and returns at once; its answer is dropped. The queue keeps
    /// the order, so a later call sees its effect. Never blocks: a full queue refuses the operation.
    std::expected<void, StoreError> post(StoreOp operation) const;

    /// Like `post`, but a full queue makes the caller wait for a free slot (never for the answer), so
    /// nothing is refused while the actor runs. On an actor's own thread a full queue still refuses the
    /// operation: waiting there would never end.
    std::expected<void, StoreError> send(StoreOp operation) const;

    /// Hands the operation to the actor and returns at once; `done` gets the answer on the actor's
    /// thread, or here and now when the operation is refused (queue full, actor gone).
    void call_async(StoreOp operation, StoreDone done) const;

    /// Like `call_async`, but a full queue does not refuse the operation: it waits in line for a slot
    /// (its caller does not wait), so only an actor that is gone refuses it, here and now. For callers
    /// that await the answer before they go on (their number bounds the line).
    void call_in_line(StoreOp operation, StoreDone done) const;

    /// Where dropped audit rows are told: at most once per `interval`, the first drop after a quiet
    /// `interval` at once and any later ones when the interval is over, so every dropped row is told once.
    /// Rows dropped before it is set are told in its first report.
    void report_dropped_audit_rows(DroppedAuditRows report,
                                   std::chrono::milliseconds interval = kDropReportInterval) const;
    static constexpr std::chrono::milliseconds kDropReportInterval{60'000};

    /// Stops the actor and waits for its thread. Idempotent.
    std::expected<void, StoreError> shutdown() const;

    std::expected<void, StoreError> ensure_audit() const;
    std::expected<void, StoreError> ensure_registry() const;
    std::expected<std::uint64_t, StoreError> audit_count() const;
    std::expected<std::vector<RuleSearchHit>, StoreError> search_rules(
        std::string_view query, std::optional<std::uint64_t> limit) const;
    std::expected<std::optional<core::RuleDefinition>, StoreError> get_latest_rule(
        std::string_view rule_id) const;
    std::expected<std::optional<core::RuleDefinition>, StoreError> get_rule_version(
        std::string_view rule_id, std::uint32_t version) const;
    std::expected<std::uint32_t, StoreError> create_rule_version(
        const core::RuleDefinition& definition) const;
    std::expected<void, StoreError> record_activation_scoped(std::string_view rule_id, std::uint32_t version,
                                                             const core::ActivationScope& scope,
                                                             std::optional<std::string> profile,
                                                             std::optional<std::string> actor) const;
    std::expected<bool, StoreError> deactivate_rule_scoped(std::string_view rule_id, std::uint32_t version,
                                                           const core::ActivationScope& scope) const;
    std::expected<ImportResult, StoreError> import_rule_pack_by_name(std::string_view name,
                                                                     bool activate) const;
    std::expected<ActiveRuleList, StoreError> list_active_rule_defs_scoped() const;

    /// Operations waiting in the queue (not counting the one being served).
    std::size_t queued_operations() const;

    std::string debug_text() const { return "StoreClient"; }

    struct Shared;

  private:
    explicit StoreClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

/// Takes the payload of the expected reply variant; any other variant becomes `StoreUnavailable` with
/// "store actor {op}: unexpected reply variant {reply}".
template <typename Expected>
std::expected<Expected, StoreError> expect_reply(StoreResult result, std::string_view operation_name) {
    if (!result) return std::unexpected(std::move(result.error()));
    if (auto* payload = std::get_if<Expected>(&*result)) return std::move(*payload);
    return std::unexpected(StoreError::unavailable(std::string("store actor ") + std::string(operation_name) +
                                                   ": unexpected reply variant " + debug_text(*result)));
}

}  // namespace cw::store
