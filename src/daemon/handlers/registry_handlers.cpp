/*
 * Serves the rule registry methods: searching, reading, storing and testing rule versions,
 * activating and deactivating them at a scope, importing packs, and listing active rules. Each
 * handler runs through serve_blocking and works on the store and the in-memory active set held in
 * DaemonState; the changing ones first ask the policy router, which may deny or demand an audit
 * row. Activation checks the rule's status and compiles it alone, then resolves its scope. Then,
 * under one process-wide mutex, it trial-compiles every rule set it would make, records the
 * activation in the store and inserts it into the active set. Live probes are rebound after the
 * mutex is released; deactivation removes and rebinds the same way.
 */
#include "daemon/handlers/registry_handlers.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon/handlers/run_blocking.h"
#include "daemon/server/method_table.h"
#include "daemon/services/active_rules.h"
#include "daemon/services/blocking_work.h"
#include "daemon/services/command_audit.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/compiled_rule_cache.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/sifter_rebind.h"
#include "daemon/services/state.h"
#include "daemon/services/watch_runtime.h"
#include "platform/saturating.h"
#include "platform/utf8.h"
#include "sifters/matching.h"
#include "sifters/rule_set.h"
#include "store/audit_sink.h"

namespace cw::daemon::handlers {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

namespace {

// Renders a scope as "global" or "kind=id"; the else branch serves the Probe alternative.
// resolve_activation_scope splits this text at '=' for its message.
std::string scope_text(const core::ActivationScope& scope) {
    return std::visit(
        []<class S>(const S& s) -> std::string {
            if constexpr (std::is_same_v<S, core::ActivationScope::Global>) {
                return "global";
            } else if constexpr (std::is_same_v<S, core::ActivationScope::Bucket>) {
                return "bucket=" + s.bucket_id.to_string();
            } else if constexpr (std::is_same_v<S, core::ActivationScope::Job>) {
                return "job=" + s.job_id.to_string();
            } else {
                return "probe=" + s.probe_id.to_string();
            }
        },
        scope.value);
}

// A missing store becomes the store's own "unavailable" error reply, so callers answer as they
// would after a failed store call.
std::expected<const store::StoreClient*, IpcError> store_of(const DaemonState& state) {
    if (!state.store) return std::unexpected(store_error_reply(store::StoreError::unavailable("no store")));
    return &*state.store;
}

/// Puts a registry change to the router. A denial and an audited allowance each leave a row (actor
/// "ipc", as the activation records); a plain allowance is covered by the request's own row.
std::optional<IpcError> ask_router(const DaemonState& state, PolicyKind kind, std::string_view action,
                                   std::string_view subject) {
    // Allow returns without a row. Any other decision writes a row: "deny" for Deny and
    // "allow_with_audit" otherwise, and only Deny refuses the change.
    PolicyVerdict verdict = router::decide(state.policy, PolicyRequest::of_kind(kind));
    if (verdict.decision == Decision::Allow) return std::nullopt;
    const bool denied = verdict.decision == Decision::Deny;
    store::NewAuditRecord row;
    row.action = std::string(action);
    row.subject = command::fit_subject(subject);
    row.decision = denied ? "deny" : "allow_with_audit";
    row.profile = std::string(profile_config_word(state.policy.profile));
    row.reason = verdict.reason;
    row.actor = "ipc";
    (void)state.audit->record(row);
    if (!denied) return std::nullopt;
    return IpcError{IpcErrorCode::PolicyDenied, std::move(verdict.reason)};
}

/// Activations one at a time from the check of the sets they make to their entry in the cache, so that
/// two of them that each fit cannot together make a set that does not compile.
std::mutex& activation_mutex() {
    // A function-local static: one mutex, created on first use and shared by every activation in
    // the process.
    static std::mutex mutex;
    return mutex;
}

/// Compiles the rule sets that activating `definition` at `scope` makes (through the shared cache, so
/// the probes started next find them there): for a global activation, the set of a probe that only the
/// global activations reach; for a scoped one, that of each live job or watch it selects, its inline
/// rules aside. The first that does not compile refuses the activation, with the engine's text.
std::optional<IpcError> check_activated_sets(const DaemonState& state, const core::RuleDefinition& definition,
                                             const core::ActivationScope& scope) {
    // A global activation reaches every probe, so it is checked once with freshly generated ids,
    // which no scoped activation names. This gives the set reached only by global activations.
    std::vector<LiveJobIds> targets;
    if (std::holds_alternative<core::ActivationScope::Global>(scope.value)) {
        targets.push_back({core::JobId::generate(), core::BucketId::generate(), core::ProbeId::generate()});
    } else {
        for (const ProbeRuntime* runtime : state.probe_runtimes()) {
            for (auto& ids : runtime->live_ids())
                if (scope_selects(scope, ids.job_id, ids.bucket_id, ids.probe_id)) targets.push_back(ids);
        }
    }
    // Orders rules by id, then version. lower_bound below needs the list from rules_for_scope in
    // this order.
    const auto before = [](const core::RuleDefinition& a, const core::RuleDefinition& b) {
        return a.id != b.id ? a.id < b.id : a.version < b.version;
    };
    for (const auto& target : targets) {
        auto rules = state.active_rules->rules_for_scope(target.bucket_id, target.job_id, target.probe_id);
        // Inserts the definition at its sorted place unless that exact id and version is already
        // present, so re-activating adds no duplicate to the trial set.
        const auto at = std::lower_bound(rules.begin(), rules.end(), definition, before);
        if (at == rules.end() || at->id != definition.id || at->version != definition.version)
            rules.insert(at, definition);
        // Compiling through the shared cache leaves each good set cached for probes started
        // afterwards; the first failure stops the loop and refuses the activation.
        if (auto compiled = state.compiled_sets->get(rules); !compiled) {
            return IpcError{IpcErrorCode::RuleInvalid,
                            fmt::format("rule '{}' v{} does not fit the active rule set at scope {}: {}",
                                        definition.id, definition.version, scope_text(scope),
                                        rules::set_failure_text(compiled.error()))};
        }
    }
    return std::nullopt;
}

// Sums the probes that each runtime rebinds for the scope, saturating at UINT32_MAX.
std::uint32_t rebind_scope(const DaemonState& state, const core::ActivationScope& scope) {
    std::uint32_t rebound = 0;
    for (ProbeRuntime* runtime : state.probe_runtimes())
        rebound = platform::saturating_add(rebound, runtime->sifter_rebind(scope).rebound);
    return rebound;
}

}  // namespace

std::expected<void, IpcError> resolve_activation_scope(const DaemonState& state,
                                                       const core::ActivationScope& scope) {
    // A global scope always resolves; a scoped one must name a job, probe or bucket that is live
    // in some runtime now.
    if (std::holds_alternative<core::ActivationScope::Global>(scope.value)) return {};
    const auto names = [&](const LiveJobIds& ids) {
        return std::visit(
            [&]<class S>(const S& s) {
                if constexpr (std::is_same_v<S, core::ActivationScope::Job>) {
                    return ids.job_id == s.job_id;
                } else if constexpr (std::is_same_v<S, core::ActivationScope::Probe>) {
                    return ids.probe_id == s.probe_id;
                } else if constexpr (std::is_same_v<S, core::ActivationScope::Bucket>) {
                    return ids.bucket_id == s.bucket_id;
                } else {
                    return true;
                }
            },
            scope.value);
    };
    for (const ProbeRuntime* runtime : state.probe_runtimes()) {
        auto live = runtime->live_ids();
        if (std::any_of(live.begin(), live.end(), names)) return {};
    }
    // The message splits scope_text at '=', so "job=<id>" prints as "scope job_id=<id>".
    const std::string text = scope_text(scope);
    const auto equals = text.find('=');
    return std::unexpected(
        IpcError{IpcErrorCode::ScopeInvalid,
                 fmt::format("scope {}_id={} does not resolve to a live job, watch, or pty",
                             text.substr(0, equals), text.substr(equals + 1))});
}

}  // namespace cw::daemon::handlers

namespace cw::daemon::handlers::registry {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

std::expected<core::RuleDefinition, IpcError> load_rule(const DaemonState& state, std::string_view rule_id,
                                                        std::optional<std::uint32_t> version) {
    // Loads the exact version when one is given, and the latest otherwise. A store failure answers
    // with the store's error reply, and a missing rule answers RuleNotFound.
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    auto found = version ? (*store)->get_rule_version(rule_id, *version) : (*store)->get_latest_rule(rule_id);
    if (!found) return std::unexpected(store_error_reply(found.error()));
    if (!*found) {
        return std::unexpected(IpcError{IpcErrorCode::RuleNotFound,
                                        version
                                            ? fmt::format("rule '{}' version {} not found", rule_id, *version)
                                            : fmt::format("rule '{}' not found", rule_id)});
    }
    return std::move(**found);
}

IpcResult search(const DaemonState& state, const cw::ipc::RegistrySearchParams& params) {
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    std::optional<std::uint64_t> limit;
    // An absent limit stays absent for the store to default; a given one is capped at
    // kSearchMaxLimit.
    if (params.limit) limit = std::min(*params.limit, kSearchMaxLimit);
    auto hits = (*store)->search_rules(params.query, limit);
    if (!hits) return std::unexpected(store_error_reply(hits.error()));
    cw::ipc::RegistrySearchResponse response;
    response.hits.reserve(hits->size());
    for (auto& hit : *hits) {
        response.hits.push_back({std::move(hit.rule_id), hit.version, std::move(hit.event_kind),
                                 std::move(hit.summary_template), std::move(hit.tags), hit.severity,
                                 hit.status});
    }
    return response;
}

IpcResult get(const DaemonState& state, const cw::ipc::RegistryGetParams& params) {
    auto definition = load_rule(state, params.rule_id, params.version);
    if (!definition) return std::unexpected(std::move(definition.error()));
    return cw::ipc::RegistryGetResponse{std::move(*definition)};
}

// Policy is asked before validation, so a denied request gets PolicyDenied even for an invalid
// rule, and writes nothing. Validation and the standalone compile check for keyword and regex
// rules come before the store write, which returns the new version number.
IpcResult upsert(const DaemonState& state, const cw::ipc::RegistryUpsertParams& params) {
    const auto& definition = params.definition;
    if (auto denied = ask_router(state, PolicyKind::RegistryMutation, "registry_upsert", definition.id))
        return std::unexpected(std::move(*denied));
    if (auto valid = definition.validate(); !valid)
        return std::unexpected(IpcError{IpcErrorCode::RuleInvalid, valid.error().display()});
    // A rule that could never be in a rule set is refused here, before it can be activated.
    if (definition.kind == core::RuleKind::Keyword || definition.kind == core::RuleKind::Regex) {
        if (auto alone = rules::check_alone(definition); !alone)
            return std::unexpected(IpcError{IpcErrorCode::RuleInvalid, alone.error().display()});
    }
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    auto version = (*store)->create_rule_version(definition);
    if (!version) return std::unexpected(store_error_reply(version.error()));
    return cw::ipc::RegistryUpsertResponse{definition.id, *version};
}

IpcResult test(const DaemonState& state, const cw::ipc::RegistryTestParams& params) {
    // More than kTestMaxSamples samples refuses the whole test before the store is read.
    if (params.samples.size() > kTestMaxSamples) {
        return std::unexpected(
            IpcError{IpcErrorCode::RuleInvalid,
                     fmt::format("samples count {} exceeds cap {}", params.samples.size(), kTestMaxSamples)});
    }
    auto definition = load_rule(state, params.rule_id, params.version);
    if (!definition) return std::unexpected(std::move(definition.error()));
    // Compiled as active, so drafts and disabled versions can be tried out.
    auto compiled = rules::compile_alone(*definition);
    if (!compiled) return std::unexpected(IpcError{IpcErrorCode::RuleInvalid, compiled.error().display()});

    // The test uses fresh bucket and probe ids, so its matched events belong to no existing bucket
    // or probe.
    const auto bucket_id = core::BucketId::generate();
    const auto probe_id = core::ProbeId::generate();
    cw::ipc::RegistryTestResponse response;
    for (std::size_t index = 0; index < params.samples.size(); ++index) {
        const auto& sample = params.samples[index];
        // Each sample is cut to kTestSampleMaxBytes at a character boundary, and the bytes dropped
        // across all samples are summed into truncated_bytes, saturating.
        const std::string_view kept = platform::truncate_at_char_boundary(sample.text, kTestSampleMaxBytes);
        response.truncated_bytes = platform::saturating_add(
            response.truncated_bytes,
            platform::saturating_cast<std::uint32_t>(sample.text.size() - kept.size()));
        core::ContextFrame line;
        line.text = std::string(kept);
        line.captured_at = core::Timestamp::now();
        line.frame_id = core::FrameId::generate();
        line.probe_id = probe_id;
        line.stream = sample.stream.value_or(core::Stream::Stdout);
        // Every match of a sample is reported with the sample's index. Captures are copied, and a
        // later capture with the same name replaces the earlier one.
        for (auto& event : sifters::match_line(**compiled, line, bucket_id)) {
            cw::ipc::RegistryTestMatch match;
            match.sample_index = index;
            match.severity = event.severity;
            match.kind = std::move(event.kind);
            match.summary = std::move(event.summary);
            if (event.captures) {
                for (const auto& [name, value] : *event.captures)
                    match.captures.insert_or_assign(name, value);
            }
            response.matches.push_back(std::move(match));
        }
    }
    return response;
}

IpcResult activate(const DaemonState& state, const cw::ipc::RegistryActivateParams& params) {
    // A missing scope is refused rather than taken as global.
    if (!params.scope) {
        return std::unexpected(
            IpcError{IpcErrorCode::ScopeInvalid,
                     "scope is required; pass {kind:'global'} for explicit global activation"});
    }
    const core::ActivationScope& scope = *params.scope;
    if (auto denied = ask_router(state, PolicyKind::RegistryActivate, "registry_activate", params.rule_id))
        return std::unexpected(std::move(*denied));
    auto definition = load_rule(state, params.rule_id, params.version);
    if (!definition) return std::unexpected(std::move(definition.error()));
    // Only Active versions may be activated; drafts and disabled versions can still be tried
    // through test.
    if (definition->status != core::RuleStatus::Active) {
        return std::unexpected(IpcError{
            IpcErrorCode::RuleNotActive,
            fmt::format(
                "rule '{}' v{} has status {}, which is not runtime-eligible; only Active rules can be "
                "activated. Remedy: re-upsert the rule with \"status\":\"active\" (then activate), or "
                "pass it inline via the command's rules_json with \"status\":\"active\".",
                definition->id, definition->version, core::rule_status_display_name(definition->status))});
    }
    // A stored version that cannot be compiled (kept by an older daemon) would make every rule set of
    // the scope fail: it is not activated.
    if (auto alone = rules::check_alone(*definition); !alone)
        return std::unexpected(IpcError{IpcErrorCode::RuleInvalid, alone.error().display()});
    // The scope is resolved before the mutex is taken, so a scope that names nothing live is
    // refused without waiting on other activations.
    if (auto resolved = resolve_activation_scope(state, scope); !resolved)
        return std::unexpected(std::move(resolved.error()));
    // The mutex is held from the trial compile through the insert. So two activations cannot both
    // pass the check against a set that lacks the other.
    std::unique_lock serialized(activation_mutex());
    if (auto unfit = check_activated_sets(state, *definition, scope))
        return std::unexpected(std::move(*unfit));
    // Read under the mutex and before the insert, so the reply tells whether this exact id,
    // version and scope was already active.
    const bool was_already_active = state.active_rules->contains(definition->id, definition->version, scope);
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    // The store is written before the in-memory set, so a failed store write leaves the active set
    // unchanged.
    if (auto recorded = (*store)->record_activation_scoped(
            definition->id, definition->version, scope,
            std::string(profile_variant_name(state.policy.profile)), std::string("ipc"));
        !recorded) {
        return std::unexpected(store_error_reply(recorded.error()));
    }
    cw::ipc::RegistryActivateResponse response{definition->id, definition->version, was_already_active, scope,
                                               0};
    state.active_rules->insert(std::move(*definition), scope);
    // Rebinding runs after the unlock, so other activations need not wait for it; it already sees
    // this rule in the active set.
    serialized.unlock();
    response.jobs_rebound = rebind_scope(state, scope);
    return response;
}

IpcResult deactivate(const DaemonState& state, const cw::ipc::RegistryDeactivateParams& params) {
    if (!params.scope) {
        return std::unexpected(
            IpcError{IpcErrorCode::ScopeInvalid,
                     "scope is required; pass {kind:'global'} for explicit global deactivation"});
    }
    const core::ActivationScope& scope = *params.scope;
    // Deactivation is decided under the same RegistryActivate policy as activation.
    if (auto denied = ask_router(state, PolicyKind::RegistryActivate, "registry_deactivate", params.rule_id))
        return std::unexpected(std::move(*denied));
    if (auto resolved = resolve_activation_scope(state, scope); !resolved)
        return std::unexpected(std::move(resolved.error()));
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    // A true result from the store, or the rule being present in the in-memory set, is enough to
    // remove the rule from the set, answer true and rebind the scope.
    auto closed = (*store)->deactivate_rule_scoped(params.rule_id, params.version, scope);
    if (!closed) return std::unexpected(store_error_reply(closed.error()));
    const bool cached = state.active_rules->contains(params.rule_id, params.version, scope);
    if (*closed || cached) {
        state.active_rules->remove(params.rule_id, params.version, scope);
        return cw::ipc::RegistryDeactivateResponse{params.rule_id, params.version, true, scope,
                                                   rebind_scope(state, scope)};
    }
    // Neither the store nor the in-memory set held the rule. The error then lists the versions
    // active under this exact scope, sorted, to point at the right one.
    std::vector<std::uint32_t> versions;
    for (const auto& entry : state.active_rules->list()) {
        if (entry.definition.id == params.rule_id && entry.scope == scope)
            versions.push_back(entry.definition.version);
    }
    std::sort(versions.begin(), versions.end());
    std::string hint;
    if (versions.empty()) {
        hint =
            "no active version under this scope (it may be active under a different scope; check "
            "registry_list_active)";
    } else if (versions.size() == 1) {
        hint = fmt::format("active version is {}", versions.front());
    } else {
        hint = fmt::format("active versions are [{}]", fmt::join(versions, ", "));
    }
    return std::unexpected(IpcError{IpcErrorCode::RuleNotActive,
                                    fmt::format("no active row for rule '{}' v{} scope {}; {}",
                                                params.rule_id, params.version, scope_text(scope), hint)});
}

IpcResult import_pack(const DaemonState& state, const cw::ipc::RegistryImportPackParams& params) {
    // This check runs before the policy and the store, so a request that could not activate is
    // refused before anything is imported.
    if (params.activate && !params.scope) {
        return std::unexpected(IpcError{
            IpcErrorCode::ScopeInvalid,
            "scope is required when activate=true; pass {kind:'global'} for explicit global activation"});
    }
    if (auto denied = ask_router(state, PolicyKind::RegistryMutation, "registry_import_pack", params.pack))
        return std::unexpected(std::move(*denied));
    auto store = store_of(state);
    if (!store) return std::unexpected(std::move(store.error()));
    // The store imports the pack; activation, when asked, goes through activate for each imported
    // rule, with its own policy check, audit row and trial compile.
    auto imported = (*store)->import_rule_pack_by_name(params.pack, params.activate);
    if (!imported) return std::unexpected(store_error_reply(imported.error()));
    cw::ipc::RegistryImportPackResponse response;
    if (params.activate) {
        for (const auto& rule_id : imported->imported) {
            // Each imported rule is activated at its latest version. A failure is listed with its
            // message and neither stops the other rules nor undoes the import.
            auto activated =
                activate(state, cw::ipc::RegistryActivateParams{rule_id, std::nullopt, params.scope});
            if (activated) {
                response.activated.push_back(rule_id);
            } else {
                response.failed.push_back({rule_id, activated.error().message});
            }
        }
    }
    response.pack = std::move(imported->pack);
    response.imported = std::move(imported->imported);
    response.skipped = std::move(imported->skipped);
    return response;
}

IpcResult list_active(const DaemonState& state, const cw::ipc::ListLimitParams& params) {
    // kListActiveLimit is both the default and the ceiling, and truncated is set when more entries
    // exist than the limit.
    const std::uint64_t limit = std::min(params.limit.value_or(kListActiveLimit), kListActiveLimit);
    auto entries = state.active_rules->list();
    cw::ipc::RegistryListActiveResponse response;
    response.truncated = limit < entries.size();
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
        auto& [definition, scope] = entries[i];
        response.entries.push_back({std::move(definition.id), definition.version, definition.severity,
                                    std::move(definition.event_kind), std::move(definition.tags), scope});
    }
    return response;
}

}  // namespace cw::daemon::handlers::registry

namespace cw::daemon {

// Every registry method is registered through serve_blocking, since most of them read the store or
// compile rules.
void register_registry_handlers(MethodTable& table, std::shared_ptr<DaemonState> state) {
    using cw::ipc::Method;
    namespace registry = handlers::registry;
    serve_blocking<Method::registry_search>(table, state->blocking, state, &registry::search);
    serve_blocking<Method::registry_get>(table, state->blocking, state, &registry::get);
    serve_blocking<Method::registry_upsert>(table, state->blocking, state, &registry::upsert);
    serve_blocking<Method::registry_test>(table, state->blocking, state, &registry::test);
    serve_blocking<Method::registry_activate>(table, state->blocking, state, &registry::activate);
    serve_blocking<Method::registry_deactivate>(table, state->blocking, state, &registry::deactivate);
    serve_blocking<Method::registry_import_pack>(table, state->blocking, state, &registry::import_pack);
    serve_blocking<Method::registry_list_active>(table, state->blocking, state, &registry::list_active);
}

}  // namespace cw::daemon
