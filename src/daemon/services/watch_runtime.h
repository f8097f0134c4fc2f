#pragma once

// The file watch runtime: tails files for the agent, each watch with a file probe, a bucket and a job
// record of its own, until it is stopped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/activation_scope.h"
#include "core/bucket.h"
#include "core/core_error.h"
#include "core/ids.h"
#include "core/rule.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/probe_runtime.h"
#include "daemon/services/probe_sinks.h"
#include "probes/error.h"
#include "probes/file.h"
#include "sifters/rule_set.h"

namespace cw::daemon {

struct WatchRuntimeError {
    struct PolicyDenied {
        std::string reason;
    };
    struct NotRegularFile {
        std::filesystem::path path;
    };
    /// The file could not be opened for another reason than its absence or its kind.
    struct OpenFailed {
        std::string text;
    };
    /// Another watch would take descriptors kept for the listener and the store.
    struct TooManyOpenFiles {
        std::size_t watches = 0;
        std::size_t limit = 0;
    };
    struct BucketCreate {
        core::CoreError error;
    };
    struct SifterBuild {
        std::string text;
    };
    struct ProbeSpawn {
        probes::FileProbeError error;
    };
    struct UnknownWatch {
        core::JobId watch_id;
    };
    using Detail = std::variant<PolicyDenied, NotRegularFile, OpenFailed, TooManyOpenFiles, BucketCreate,
                                SifterBuild, ProbeSpawn, UnknownWatch>;
    Detail detail;

    /// "policy denied file_watch: {}", "path does not exist or is not a regular file: {}", the open's
    /// own text, "too many open files: {} watches open, limit {}", "bucket create error: {}", "sifter
    /// build error: {}", "file probe spawn error: {}" or "unknown watch id: {}".
    std::string display() const;
};

/// A watch's counters as listed: the file probe's, with the events its sink stored.
struct WatchCounters {
    std::uint64_t frames_total = 0;
    std::uint64_t bytes_total = 0;
    std::uint64_t events_emitted = 0;
    std::uint64_t frames_suppressed = 0;
    std::uint64_t frames_suppressed_progress = 0;
    std::uint64_t frames_suppressed_dedupe = 0;
    friend bool operator==(const WatchCounters&, const WatchCounters&) = default;
};

struct WatchListEntry {
    std::filesystem::path path;
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
    WatchCounters totals;
};

struct WatchStarted {
    core::JobId watch_id;
    core::BucketId bucket_id;
    core::ProbeId probe_id;
};

struct WatchStopped {
    core::BucketId bucket_id;
    WatchCounters totals;
};

inline constexpr std::chrono::milliseconds kWatchPollInterval{120};

/// The kind of the event a watch leaves when the file at its path may not be read, and why the event
/// points at no line.
inline constexpr std::string_view kWatchRefusedKind = "file_watch_refused";
inline constexpr std::string_view kWatchRefusedPointerReason = "synthetic file-watch event";

/// One per daemon. A watch lives from its start until `stop`; nothing is persisted. Every file its probe
/// opens at the path is put to the start's checks again; a file that fails them is not read, and the
/// probe stops with one "file_watch_refused" row and one event of that kind (the watch stays listed
/// until it is stopped). Its operations wait on the store (audit rows) and must run off the I/O threads.
/// Thread-safe.
class WatchRuntime final : public ProbeRuntime {
  public:
    explicit WatchRuntime(RuntimeMembers members);
    WatchRuntime(const WatchRuntime&) = delete;
    WatchRuntime& operator=(const WatchRuntime&) = delete;
    ~WatchRuntime() override;

    /// `path` is already canonical and allowed by the handler's path check.
    std::expected<WatchStarted, WatchRuntimeError> start(std::filesystem::path path,
                                                         core::BucketConfig config,
                                                         std::vector<core::RuleDefinition> inline_rules,
                                                         bool follow_from_beginning,
                                                         std::optional<std::string> tag);
    std::expected<WatchStopped, WatchRuntimeError> stop(const core::JobId& watch_id);
    std::vector<WatchListEntry> list() const;
    std::vector<LiveJobIds> live_ids() const override;
    /// Each watch of `list` as a running file-watch probe with its path and counters.
    std::vector<cw::ipc::ProbeListEntry> probe_entries() const override;
    RebindReport sifter_rebind(const core::ActivationScope& scope) override;
    /// A watch is open.
    bool busy() const override;

    /// One row with actor "watch_runtime" and the runtime's profile; the outcome is discarded.
    void audit(std::string action, std::string subject, std::string decision,
               std::optional<std::string> reason, std::optional<std::string> metadata) const;

  private:
    struct Entry {
        std::filesystem::path path;
        std::vector<core::RuleDefinition> inline_rules;
        std::shared_ptr<sifters::SifterSlot> slot;
        std::shared_ptr<WatchTotals> totals;
        std::shared_ptr<probes::SharedCounters<probes::FileProbeCounters>> probe_counters;
        std::optional<probes::file::FileProbeHandle> handle;
        core::BucketId bucket_id;
        core::ProbeId probe_id;
    };
    static WatchCounters totals_of(const Entry& entry);

    RuntimeMembers members_;
    std::string profile_name_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<core::JobId, Entry> watches_;
};

}  // namespace cw::daemon
