#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture_map.h"
#include "core/ids.h"
#include "core/model_error.h"
#include "core/severity.h"
#include "core/stream.h"
#include "core/time.h"

namespace cw::core {

/// The rule that produced an event: its derived id and the version that matched.
struct RuleRef {
    RuleId id;
    std::uint32_t version = 0;
    friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

/// What kind of source produced an event; names in index order. Reading maps an unknown name to
/// `Other`. Every producer of this system writes `Process`.
enum class SourceType : std::uint8_t { Process = 0, Terminal, File, Directory, Journal, Artifact, Other };

inline constexpr std::array<std::string_view, 7> SOURCE_TYPE_NAMES = {
    "process", "terminal", "file", "directory", "journal", "artifact", "other"};

/// Why the event-context reply cannot show a pointer's context; written as its name.
enum class PointerUnavailableReason : std::uint8_t {
    NoPointer = 0,
    SyntheticEvent,
    AnchorEvicted,
    UnknownProbe
};

inline constexpr std::array<std::string_view, 4> POINTER_UNAVAILABLE_REASON_NAMES = {
    "no_pointer", "synthetic_event", "anchor_evicted", "unknown_probe"};

/// Which probe and stream produced an event; `job_id` only on a command's exit event.
struct EventSource {
    ProbeId probe_id;
    SourceType source_type = SourceType::Process;
    Stream stream = Stream::Stdout;
    std::optional<JobId> job_id;
    friend bool operator==(const EventSource&, const EventSource&) = default;
};

/// Where in the probe's output the matched line lies; `frame_id` names the line in the probe's
/// context ring. `byte_end` is never set by this system's producers.
struct SourcePointer {
    FrameId frame_id;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> byte_start;
    std::optional<std::uint64_t> byte_end;
    std::optional<Stream> stream;
    bool context_available = false;
    friend bool operator==(const SourcePointer&, const SourcePointer&) = default;
};

/// An event as its producer builds it: every field of `SignalEvent` but `event_id` and `seq`.
/// `bucket_id` is already the target bucket. Must pass `check_pointer` to be stored.
struct PendingEvent {
    BucketId bucket_id;
    Timestamp timestamp;
    Severity severity = Severity::Info;
    std::string kind;
    std::string summary;
    std::optional<RuleRef> rule;
    EventSource source;
    std::optional<CaptureMap> captures;
    std::optional<SourcePointer> pointer;
    std::optional<std::string> pointer_unavailable_reason;
    std::optional<std::vector<std::string>> tags;
    std::uint32_t count = 1;
    std::optional<Timestamp> first_seen;
    std::optional<Timestamp> last_seen;
    bool suppressed = false;
    friend bool operator==(const PendingEvent&, const PendingEvent&) = default;
};

/// The one record that carries a signal to the agent. Once stored, `seq` is never 0 and never
/// changes, `event_id` never changes; only `count`, `first_seen` and `last_seen` change afterwards
/// (aggregation). Copying is the deep copy (clone): captures keep their order, tags their list.
struct SignalEvent {
    EventId event_id;
    BucketId bucket_id;
    std::uint64_t seq = 0;
    Timestamp timestamp;
    Severity severity = Severity::Info;
    std::string kind;
    std::string summary;
    std::optional<RuleRef> rule;
    EventSource source;
    std::optional<CaptureMap> captures;
    std::optional<SourcePointer> pointer;
    std::optional<std::string> pointer_unavailable_reason;
    std::optional<std::vector<std::string>> tags;
    std::uint32_t count = 1;
    std::optional<Timestamp> first_seen;
    std::optional<Timestamp> last_seen;
    bool suppressed = false;

    /// Promotion done by the audited append: the given id, seq 0, every other field moved over.
    static SignalEvent from_pending(PendingEvent&& pending, EventId event_id);
    /// The same with a fresh `EventId`.
    static SignalEvent from_pending(PendingEvent&& pending) {
        return from_pending(std::move(pending), EventId::generate());
    }

    friend bool operator==(const SignalEvent&, const SignalEvent&) = default;
};

/// The pointer rule: severity medium or above needs a pointer or a pointer-unavailable reason.
/// Fails with `ModelError::PointerMissing` whose id text is "<draft>".
std::expected<void, ModelError> check_pointer(const PendingEvent& event);
/// The same for a stored event; the id text is the event's `EventId`.
std::expected<void, ModelError> check_pointer(const SignalEvent& event);

}  // namespace cw::core
