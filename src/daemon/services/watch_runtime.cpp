/*
 * Starts, lists, stops and rebinds file watches; each watch is a file probe reading one path into
 * a bucket of its own. `start` passes the gates in order: policy, descriptor room and a checked
 * open. It then creates the bucket, registers its source and compiles sifters. Next it spawns the
 * probe with callbacks that re-check each file it opens and report refusals, records the job, and
 * stores an Entry under an exclusive lock. Each Entry shares the sifter slot, the event totals and
 * the probe counters with the running probe. Reads take a shared lock, and `stop` removes the
 * entry before cancelling its probe outside the lock.
 */
#include "daemon/services/watch_runtime.h"

#include <fmt/format.h>

#include "daemon/services/command_audit.h"
#include "daemon/services/descriptor_budget.h"
#include "daemon/services/path_checks.h"
#include "daemon/services/runtime_audit.h"
#include "daemon/services/sensitive_files.h"
#include "ipc/response_probe.h"
#include "platform/utf8.h"
#include "store/audit.h"

namespace cw::daemon {

namespace {

std::string path_text(const std::filesystem::path& path) {
    return platform::path_to_utf8_lossy(path);
}

std::string start_metadata(const std::filesystem::path& path, const core::BucketId& bucket_id) {
    const std::string bucket = bucket_id.to_string();
    // kFrame is the length of the JSON skeleton without the path and bucket id; the quoted path
    // gets the metadata limit minus that frame and the bucket id's length.
    static constexpr std::size_t kFrame = std::string_view(R"({"path":,"bucket_id":""})").size();
    return fmt::format(
        R"({{"path":{},"bucket_id":"{}"}})",
        command::quoted_within(path_text(path), store::MAX_AUDIT_METADATA_BYTES - kFrame - bucket.size()),
        bucket);
}

/// The event a watch leaves in its bucket when it stops reading because the file now at its path may
/// not be read.
core::PendingEvent refusal_event(const std::filesystem::path& path, const std::string& reason,
                                 const core::BucketId& bucket_id, const core::ProbeId& probe_id,
                                 const core::JobId& watch_id) {
    core::PendingEvent event;
    event.bucket_id = bucket_id;
    event.timestamp = core::Timestamp::now();
    // Recorded at High severity on the Meta stream, with a fixed reason that no pointer into the
    // file is available.
    event.severity = core::Severity::High;
    event.kind = std::string(kWatchRefusedKind);
    event.summary = fmt::format("file watch stopped reading {}: {}", path_text(path), reason);
    core::CaptureMap captures;
    captures.insert_or_assign("path", path_text(path));
    captures.insert_or_assign("reason", reason);
    event.captures = std::move(captures);
    event.pointer_unavailable_reason = std::string(kWatchRefusedPointerReason);
    event.source = core::EventSource{probe_id, core::SourceType::Process, core::Stream::Meta, watch_id};
    return event;
}

}  // namespace

// The final branch serves every remaining alternative and reads its watch_id, as UnknownWatch
// carries.
std::string WatchRuntimeError::display() const {
    return std::visit(
        [](const auto& error) -> std::string {
            using E = std::decay_t<decltype(error)>;
            if constexpr (std::is_same_v<E, PolicyDenied>) {
                return fmt::format("policy denied file_watch: {}", error.reason);
            } else if constexpr (std::is_same_v<E, NotRegularFile>) {
                return fmt::format("path does not exist or is not a regular file: {}", path_text(error.path));
            } else if constexpr (std::is_same_v<E, OpenFailed>) {
                return error.text;
            } else if constexpr (std::is_same_v<E, TooManyOpenFiles>) {
                return fmt::format("too many open files: {} watches open, limit {}", error.watches,
                                   error.limit);
            } else if constexpr (std::is_same_v<E, BucketCreate>) {
                return fmt::format("bucket create error: {}", error.error.display());
            } else if constexpr (std::is_same_v<E, SifterBuild>) {
                return fmt::format("sifter build error: {}", error.text);
            } else if constexpr (std::is_same_v<E, ProbeSpawn>) {
                return fmt::format("file probe spawn error: {}", error.error.display());
            } else {
                return fmt::format("unknown watch id: {}", error.watch_id.to_string());
            }
        },
        detail);
}

// profile_name_ is computed from members_ after the move, so members_ must be initialized first,
// which follows from member declaration order.
WatchRuntime::WatchRuntime(RuntimeMembers members)
    : members_(std::move(members)), profile_name_(profile_config_word(members_.policy.profile)) {}

WatchRuntime::~WatchRuntime() {
    // The map is swapped out under the lock and destroyed after it is released, so the entries and
    // their probe handles are torn down without the lock held.
    std::unordered_map<core::JobId, Entry> watches;
    {
        std::unique_lock lock(mutex_);
        watches.swap(watches_);
    }
}

void WatchRuntime::audit(std::string action, std::string subject, std::string decision,
                         std::optional<std::string> reason, std::optional<std::string> metadata) const {
    submit_runtime_audit(*members_.audit, "watch_runtime", profile_name_, std::move(action),
                         std::move(subject), std::move(decision), std::move(reason), std::move(metadata));
}

// Frame and byte counts come from one snapshot of the probe's counters; events_emitted comes from
// the totals shared with the sink, read under their own mutex.
WatchCounters WatchRuntime::totals_of(const Entry& entry) {
    const auto probe = entry.probe_counters->snapshot();
    WatchCounters totals{probe.frames_total,
                         probe.bytes_total,
                         0,
                         probe.frames_suppressed,
                         probe.frames_suppressed_progress,
                         probe.frames_suppressed_dedupe};
    std::lock_guard lock(entry.totals->mutex);
    totals.events_emitted = entry.totals->events_emitted;
    return totals;
}

std::expected<WatchStarted, WatchRuntimeError> WatchRuntime::start(
    std::filesystem::path path, core::BucketConfig config, std::vector<core::RuleDefinition> inline_rules,
    bool follow_from_beginning, std::optional<std::string> tag) {
    // Policy is asked first, by the requested path; a denial is audited and nothing is opened.
    auto verdict = router::decide(members_.policy, PolicyRequest::watch_path(path));
    if (verdict.decision == Decision::Deny) {
        audit("file_watch_start", path_text(path), "deny", verdict.reason, std::nullopt);
        return std::unexpected(WatchRuntimeError{WatchRuntimeError::PolicyDenied{std::move(verdict.reason)}});
    }
    // A watch keeps its file open: it may not take the descriptors kept for the listener and the store.
    if (auto room = descriptor_room(kWatchDescriptors); !room) {
        // The open-watch count only feeds the error text and is read under a shared lock.
        std::size_t watches = 0;
        {
            std::shared_lock lock(mutex_);
            watches = watches_.size();
        }
        WatchRuntimeError refused{WatchRuntimeError::TooManyOpenFiles{watches, room.error().limit}};
        audit("file_watch_start", path_text(path), "error", refused.display(), std::nullopt);
        return std::unexpected(std::move(refused));
    }
    // Opened without blocking and judged by the descriptor: only a regular file passes (no directory,
    // FIFO, socket or device), and a link swapped in after the check is put to the policy again.
    if (auto opened = open_checked_file(members_.policy, path); !opened) {
        // PathDenied becomes a policy denial, FileNotFound becomes NotRegularFile, and any other
        // code keeps its message as OpenFailed; each is audited before returning.
        switch (opened.error().code) {
            case cw::ipc::IpcErrorCode::PathDenied:
                audit("file_watch_start", path_text(path), "deny", opened.error().message, std::nullopt);
                return std::unexpected(
                    WatchRuntimeError{WatchRuntimeError::PolicyDenied{opened.error().message}});
            case cw::ipc::IpcErrorCode::FileNotFound:
                audit("file_watch_start", path_text(path), "error", "path is not a regular file",
                      std::nullopt);
                return std::unexpected(WatchRuntimeError{WatchRuntimeError::NotRegularFile{path}});
            default:
                audit("file_watch_start", path_text(path), "error", opened.error().message, std::nullopt);
                return std::unexpected(
                    WatchRuntimeError{WatchRuntimeError::OpenFailed{std::move(opened.error().message)}});
        }
    }

    // New ids are generated only after every gate has passed.
    const auto bucket_id = core::BucketId::generate();
    const auto probe_id = core::ProbeId::generate();
    const auto watch_id = core::JobId::generate();

    if (auto created = members_.router->bucket_create(bucket_id, config); !created) {
        return std::unexpected(
            WatchRuntimeError{WatchRuntimeError::BucketCreate{std::move(created.error())}});
    }
    // The source record ties the bucket to this watch's job id, probe id, path and tag;
    // subscriptions judge scope from it.
    members_.sources->register_source(bucket_id,
                                      BucketSource{std::move(tag), watch_id, probe_id, true, path});

    // Rules active for this bucket, job and probe are merged with the inline rules; a compile
    // failure returns SifterBuild after the bucket and source were already made.
    const auto rules = rules::effective_rule_set(
        members_.active_rules->rules_for_scope(bucket_id, watch_id, probe_id), inline_rules);
    auto compiled = rules::compile_effective(*members_.compiled, rules, inline_rules);
    if (!compiled) {
        return std::unexpected(WatchRuntimeError{WatchRuntimeError::SifterBuild{compiled.error().display()}});
    }
    // The slot, totals and sink are shared: the probe uses them while running and the Entry keeps
    // them for listings, totals and rebinds.
    auto slot = std::make_shared<sifters::SifterSlot>(std::move(*compiled));
    auto totals = std::make_shared<WatchTotals>();
    auto sink = std::make_shared<FileWatchSink>(members_.router, totals);

    probes::file::FileProbeOptions options;
    options.path = path;
    options.poll_interval = kWatchPollInterval;
    options.bucket_id = bucket_id;
    options.probe_id = probe_id;
    // Beginning reads the file's existing content; End follows only what is written after the
    // start.
    options.start = follow_from_beginning ? probes::file::FileStartPosition::Beginning
                                          : probes::file::FileStartPosition::End;
    // Each file the probe opens at the path (the first, and every one a rotation puts there) passes the
    // start's checks again, by the real path of its descriptor: a link to a protected file moved in
    // later is never read.
    options.admit = [policy = members_.policy](const std::filesystem::path& real_path,
                                               const struct stat& opened) -> std::optional<std::string> {
        // The same policy request as at the start, now for the descriptor's real path, followed by
        // a sensitive-file check on the opened file's stat; returned text is the refusal reason,
        // nullopt admits the file.
        auto verdict = router::decide(policy, PolicyRequest::watch_path(real_path));
        if (verdict.decision == Decision::Deny) return std::move(verdict.reason);
        if (auto secret = sensitive_file_behind(opened)) return same_file_refusal(real_path, *secret);
        return std::nullopt;
    };
    // The probe stops at a refused file: one row and one event say why.
    options.refused = [sink, audit = members_.audit, profile = profile_name_, path, bucket_id, probe_id,
                       watch_id](const probes::file::FileRefusal& refusal) {
        (void)sink->append(refusal_event(path, refusal.reason, bucket_id, probe_id, watch_id));
        sink->end_read();  // not part of a read: its row goes now, before the refusal's own
        // A Denied refusal is audited as deny, any other kind as error, with the path and bucket
        // as metadata.
        const bool denied = refusal.kind == probes::file::FileRefusal::Kind::Denied;
        submit_runtime_audit(*audit, "watch_runtime", profile, "file_watch_refused", watch_id.to_string(),
                             denied ? "deny" : "error", refusal.reason, start_metadata(path, bucket_id));
    };
    auto handle =
        probes::file::spawn(members_.threads->io(), std::move(options), members_.contexts, slot, sink);
    if (!handle)
        return std::unexpected(WatchRuntimeError{WatchRuntimeError::ProbeSpawn{std::move(handle.error())}});

    // The job is recorded and marked running only after the spawn succeeded, labelled with the
    // watched path.
    members_.jobs->insert(
        core::JobLaunch{{"file_watch:" + path_text(path)}, watch_id, bucket_id, probe_id, 0});
    members_.jobs->mark_running(watch_id);

    const std::string metadata = start_metadata(path, bucket_id);
    {
        std::unique_lock lock(mutex_);
        // The counters are taken from the handle before the handle is moved into the Entry.
        auto counters = handle->counters();
        watches_.insert_or_assign(watch_id,
                                  Entry{path, std::move(inline_rules), std::move(slot), std::move(totals),
                                        std::move(counters), std::move(*handle), bucket_id, probe_id});
    }
    // Audited after the lock is released, with the watch id as subject and the path and bucket in
    // the metadata.
    audit("file_watch_start", watch_id.to_string(), "allow", std::nullopt, metadata);
    return WatchStarted{watch_id, bucket_id, probe_id};
}

std::expected<WatchStopped, WatchRuntimeError> WatchRuntime::stop(const core::JobId& watch_id) {
    std::optional<Entry> entry;
    {
        // The entry leaves the map under the lock, so a concurrent stop of the same id gets
        // UnknownWatch.
        std::unique_lock lock(mutex_);
        const auto found = watches_.find(watch_id);
        if (found == watches_.end()) {
            return std::unexpected(WatchRuntimeError{WatchRuntimeError::UnknownWatch{watch_id}});
        }
        entry.emplace(std::move(found->second));
        watches_.erase(found);
    }
    // Stopped, not awaited: the probe ends at its next check.
    if (entry->handle) entry->handle->cancel();
    entry->handle.reset();
    // Totals are read after the entry left the map, from the counters and totals the Entry still
    // holds.
    const auto totals = totals_of(*entry);
    (void)members_.jobs->finish(watch_id, 0, std::nullopt);
    audit("file_watch_stop", watch_id.to_string(), "info", std::nullopt,
          fmt::format(R"({{"frames":{},"events":{},"bytes":{}}})", totals.frames_total, totals.events_emitted,
                      totals.bytes_total));
    return WatchStopped{entry->bucket_id, totals};
}

std::vector<WatchListEntry> WatchRuntime::list() const {
    std::vector<WatchListEntry> entries;
    std::shared_lock lock(mutex_);
    entries.reserve(watches_.size());
    for (const auto& [watch_id, entry] : watches_) {
        // totals_of takes each entry's totals mutex while the map's shared lock is held.
        entries.push_back({entry.path, watch_id, entry.bucket_id, entry.probe_id, totals_of(entry)});
    }
    return entries;
}

std::vector<LiveJobIds> WatchRuntime::live_ids() const {
    std::vector<LiveJobIds> ids;
    std::shared_lock lock(mutex_);
    ids.reserve(watches_.size());
    for (const auto& [watch_id, entry] : watches_) ids.push_back({watch_id, entry.bucket_id, entry.probe_id});
    return ids;
}

std::vector<cw::ipc::ProbeListEntry> WatchRuntime::probe_entries() const {
    std::vector<cw::ipc::ProbeListEntry> entries;
    // list() takes the lock and returns copies, so this conversion runs unlocked and can move each
    // path out.
    for (auto& watch : list()) {
        cw::ipc::ProbeListEntry entry;
        entry.kind = cw::ipc::ProbeKind::FileWatch;
        entry.job_id = watch.watch_id;
        entry.bucket_id = watch.bucket_id;
        entry.probe_id = watch.probe_id;
        entry.frames_total = watch.totals.frames_total;
        entry.events_emitted = watch.totals.events_emitted;
        entry.frames_suppressed = watch.totals.frames_suppressed;
        entry.frames_suppressed_progress = watch.totals.frames_suppressed_progress;
        entry.frames_suppressed_dedupe = watch.totals.frames_suppressed_dedupe;
        entry.path = std::move(watch.path);
        // Every listed watch is reported Running, as the map holds only watches not yet stopped.
        entry.liveness = {core::Liveness::Running{}};
        entries.push_back(std::move(entry));
    }
    return entries;
}

// True while any watch is open.
bool WatchRuntime::busy() const {
    std::shared_lock lock(mutex_);
    return !watches_.empty();
}

RebindReport WatchRuntime::sifter_rebind(const core::ActivationScope& scope) {
    std::vector<RebindTarget> targets;
    {
        // Targets copy the shared slot pointer and the inline rules under the shared lock;
        // rebinding and its audit rows run after the lock is released.
        std::shared_lock lock(mutex_);
        for (const auto& [watch_id, entry] : watches_) {
            if (scope_selects(scope, watch_id, entry.bucket_id, entry.probe_id)) {
                targets.push_back(
                    {watch_id, entry.bucket_id, entry.probe_id, entry.slot, entry.inline_rules});
            }
        }
    }
    return rebind_targets(targets, scope, *members_.active_rules, *members_.compiled,
                          [this](std::string subject, std::string decision, std::optional<std::string> reason,
                                 std::optional<std::string> metadata) {
                              // Each row the rebind reports goes through this runtime's audit with
                              // the action file_watch_sifter_rebind.
                              audit("file_watch_sifter_rebind", std::move(subject), std::move(decision),
                                    std::move(reason), std::move(metadata));
                          });
}

}  // namespace cw::daemon
