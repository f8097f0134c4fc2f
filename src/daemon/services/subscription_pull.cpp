/*
 * Serves a subscription pull. Each round, pull() snapshots the subscription from the registry and
 * arms a change waiter on every in-scope bucket. It then runs collect_bucket_events over a working
 * copy of the cursors. If the round yields events, or the deadline has passed, it commits the
 * cursors and rotation and replies; otherwise it waits for a bucket change or the deadline, then
 * starts a new round or replies with no events. The helpers budget the reply:
 * pull_reply_base_bytes sizes the fixed part, encoded_size_bound bounds each event cheaply from
 * skeleton_bytes, and encoded_size measures exactly once the bounds stop fitting.
 */
#include "daemon/services/subscription_pull.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bucket.h"
#include "core/event.h"
#include "daemon/services/bucket_wake.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/error_replies.h"
#include "daemon/services/source_index.h"
#include "daemon/services/state.h"
#include "ipc/codecs.h"
#include "ipc/frame_codec.h"
#include "ipc/response.h"
#include "log/log.h"
#include "platform/saturating.h"

namespace cw::daemon::subscriptions {

namespace asio = boost::asio;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;
using cw::ipc::IpcResult;

namespace {

// Log target for this module's warnings.
constexpr std::string_view kPullTarget = "cinderwickd::subscriptions";

// Exact size, found by encoding with the same wire options the reply uses; it costs a full
// encoding each call.
std::size_t encoded_size(const cw::ipc::SubscriptionEvent& event) {
    json::Writer out(cw::ipc::wire_write_options());
    json::write(out, event);
    return out.text().size();
}

// Returns the index of the longest name, the first one on a tie. Callers cast that index to the
// enum, so each names array must list names in the order of the enum's values.
template <std::size_t N>
std::size_t longest_name(const std::array<std::string_view, N>& names) {
    return static_cast<std::size_t>(
        std::max_element(names.begin(), names.end(), [](auto a, auto b) { return a.size() < b.size(); }) -
        names.begin());
}

/// The encoded size of an event whose texts are all empty and whose every other field takes its
/// longest form: each optional present, numbers at their maximum, the latest writable time with
/// nanoseconds, the longest name of each enumeration.
std::size_t skeleton_bytes() {
    // A function-local static, computed once on first use; the language makes that first
    // initialisation thread-safe.
    static const std::size_t bytes = [] {
        constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
        constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
        const auto latest = core::Timestamp::from_unix(253'402'300'799, 999'999'999);  // 9999-12-31
        const auto stream = static_cast<core::Stream>(longest_name(core::STREAM_NAMES));
        cw::ipc::SubscriptionEvent item;
        // Optional fields are set present but empty, so their keys and punctuation are counted;
        // the texts themselves are added per event in encoded_size_bound.
        item.job_id = core::JobId{};
        item.seq = u64;
        core::SignalEvent& e = item.event;
        e.seq = u64;
        e.timestamp = latest;
        e.severity = static_cast<core::Severity>(longest_name(core::SEVERITY_NAMES));
        e.rule = core::RuleRef{{}, u32};
        e.source = {
            {}, static_cast<core::SourceType>(longest_name(core::SOURCE_TYPE_NAMES)), stream, core::JobId{}};
        e.captures = core::CaptureMap{};
        e.pointer = core::SourcePointer{{}, u64, u64, u64, stream, true};
        e.pointer_unavailable_reason = std::string();
        e.tags = std::vector<std::string>{};
        e.count = u32;
        e.first_seen = latest;
        e.last_seen = latest;
        e.suppressed = true;
        return encoded_size(item);
    }();
    return bytes;
}

// 128-bit unsigned, a compiler extension; __extension__ keeps pedantic builds from warning.
__extension__ using Wide = unsigned __int128;

// The lowest cursor the bucket can still serve; a cursor is the last sequence read. For example,
// head_seq 101 gives 100, so the next read starts at 101; head_seq 0 gives 0.
std::uint64_t low_of(const core::BucketSnapshot& snapshot) {
    return snapshot.head_seq == 0 ? 0 : snapshot.head_seq - 1;
}

// A bucket's notifier and the generation read when it was armed; on_change later fires for any
// change since that generation.
struct Armed {
    std::shared_ptr<core::BucketNotify> notify;
    core::BucketNotify::Generation seen = 0;
};

// Every cancellation, including a peer that hung up, is answered with ShuttingDown.
IpcError cancelled_reply() {
    return {IpcErrorCode::ShuttingDown, "subscription_pull cancelled"};
}

}  // namespace

// Absent or 0 gives 50, 7 gives 7, and 200 gives 50.
std::uint64_t clamp_pull_max(std::optional<std::uint64_t> max) {
    return !max || *max == 0 ? kPullMaxEvents : std::min(*max, kPullMaxEvents);
}

// A zero timeout becomes 1 ms, a single short wait. For example, 20,000 becomes 8,000.
std::uint64_t clamp_pull_timeout(std::optional<std::uint64_t> timeout_ms) {
    if (!timeout_ms) return kPullDefaultTimeoutMs;
    return *timeout_ms == 0 ? 1 : std::min(*timeout_ms, MAX_PULL_TIMEOUT_MS);
}

// For example, backlogs {30, 10, 0} with max 50 have total 40, giving shares 37, 12 and 0, raised
// to 1. Floors and the minimum of 1 can make the quotas sum above max; collect_bucket_events also
// caps each take by what is left of max. An empty list returns empty before the division by size
// can run.
std::vector<std::uint64_t> pull_quotas(const std::vector<std::uint64_t>& backlogs, std::uint64_t max) {
    // In 128 bits: neither the sum of the backlogs nor max × backlog can overflow there.
    Wide total = 0;
    for (const auto backlog : backlogs) total += backlog;
    std::vector<std::uint64_t> quotas;
    quotas.reserve(backlogs.size());
    for (const auto backlog : backlogs) {
        const std::uint64_t share = total > 0
                                        ? static_cast<std::uint64_t>(static_cast<Wide>(max) * backlog / total)
                                        : max / backlogs.size();
        quotas.push_back(std::max<std::uint64_t>(1, share));
    }
    return quotas;
}

std::size_t encoded_size_bound(const cw::ipc::SubscriptionEvent& item) {
    // Each text at worst: every byte escaped as \u00XX, its quotes and one ':' or ','.
    constexpr std::size_t kPerByte = 6;
    constexpr std::size_t kPerText = 3;
    const core::SignalEvent& e = item.event;
    std::size_t text_bytes = e.kind.size() + e.summary.size();
    std::size_t texts = 2;
    if (e.pointer_unavailable_reason) {
        text_bytes += e.pointer_unavailable_reason->size();
        ++texts;
    }
    if (e.tags) {
        for (const auto& tag : *e.tags) text_bytes += tag.size();
        texts += e.tags->size();
    }
    if (e.captures) {
        for (const auto& [key, value] : *e.captures) text_bytes += key.size() + value.size();
        texts += 2 * e.captures->size();
    }
    // For example, kind "a", summary "bc" and no optional texts give 3 text bytes and 2 texts:
    // skeleton + 18 + 6.
    return skeleton_bytes() + kPerByte * text_bytes + kPerText * texts;
}

std::expected<CollectedEvents, IpcError> collect_bucket_events(
    core::BucketManager& buckets, const std::vector<PullSource>& sources, SubscriptionCursors& cursors,
    const cw::ipc::SubscriptionPredicate& predicate, std::uint64_t max, std::uint64_t rotation,
    std::size_t room_bytes) {
    CollectedEvents out;
    const std::size_t n = sources.size();
    // With no sources, the result has no events and rotation 0, and the cursors are left as they
    // were.
    if (n == 0) return out;

    // This first pass only sizes the backlogs for the quotas. The second pass takes fresh
    // snapshots, so a bucket may have grown in between.
    std::vector<std::uint64_t> backlogs(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        auto snapshot = buckets.snapshot(sources[i].bucket_id);
        if (!snapshot) return std::unexpected(error_reply(snapshot.error()));
        auto held = cursors.find(sources[i].bucket_id);
        // For example, a held cursor of 90 with head_seq 101 (low 100) and tail_seq 130 reads from
        // 100, a backlog of 30.
        const std::uint64_t from = std::max(held == cursors.end() ? 0 : held->second, low_of(*snapshot));
        backlogs[i] = snapshot->tail_seq > from ? snapshot->tail_seq - from : 0;
    }
    const std::vector<std::uint64_t> quotas = pull_quotas(backlogs, max);

    // A single kind is handed to events_since as its filter. Two or more are matched here after
    // the page is read, so a page may return events this loop then drops. An empty kind list
    // filters nothing.
    const std::vector<std::string>* kinds = predicate.kind ? &*predicate.kind : nullptr;
    std::optional<std::string> kind_filter;
    if (kinds && kinds->size() == 1) kind_filter = kinds->front();
    const bool filter_kinds = kinds && kinds->size() >= 2;

    out.events.reserve(static_cast<std::size_t>(max));
    // Starts one bucket later on each pull. For example, with 3 sources and rotation 7, the read
    // starts at index 1 and next_rotation becomes 2.
    const std::size_t start = static_cast<std::size_t>(rotation % n);
    // What the reply holds so far: a sum of bounds while they prove that it fits, exact sizes from the
    // first event whose bound does not (only large events get there, and only they are encoded here).
    std::size_t used = 0;
    bool exact = false;
    bool full = false;
    for (std::size_t k = 0; k < n && !full && out.events.size() < max; ++k) {
        const PullSource& source = sources[(start + k) % n];
        auto snapshot = buckets.snapshot(source.bucket_id);
        if (!snapshot) return std::unexpected(error_reply(snapshot.error()));
        // A bucket the subscription has not read yet gets cursor 0, which the next step lifts to
        // the bucket's low mark.
        std::uint64_t& cursor = cursors.try_emplace(source.bucket_id, 0).first->second;
        if (cursor < low_of(*snapshot)) {
            cursor = low_of(*snapshot);
            out.lagged = true;
        }
        // Drops the bucket reports mark every pull lagged, whether or not this pull's cursor was
        // behind.
        if (snapshot->dropped_count > 0) out.lagged = true;
        // The take is capped by what is left of max, since the quotas may sum above it.
        const std::uint64_t take = std::min<std::uint64_t>(max - out.events.size(), quotas[(start + k) % n]);
        if (take == 0) continue;

        auto page = buckets.events_since(
            source.bucket_id, core::EventsQuery{cursor, predicate.severity_min, kind_filter, take});
        if (!page) return std::unexpected(error_reply(page.error()));
        // A page that is not cut short has looked at every event up to the tail (taken under the same
        // lock): what the filter left out there is skipped for good.
        cursor = std::max(cursor,
                          page->has_more ? page->next_cursor : std::max(page->next_cursor, page->tail_seq));
        for (auto& event : page->events) {
            if (filter_kinds && std::find(kinds->begin(), kinds->end(), event.kind) == kinds->end()) continue;
            // The item carries the bucket id, the source's job id (if any) and the event's
            // sequence.
            cw::ipc::SubscriptionEvent item{source.bucket_id, source.source.job_id, event.seq,
                                            std::move(event)};
            // Each with its separator.
            if (!exact) {
                // While the sum of bounds fits, no event is encoded. Invariant: used never exceeds
                // room_bytes, so room_bytes - used cannot wrap.
                const std::size_t bound = encoded_size_bound(item) + 1;
                if (bound <= room_bytes - used) {
                    used += bound;
                    out.events.push_back(std::move(item));
                    continue;
                }
                // From here on, sizing stays exact for the rest of the call. used is recomputed
                // from the exact sizes of the events already taken, which are no larger than their
                // bounds.
                exact = true;
                used = 0;
                for (const auto& taken : out.events) used += encoded_size(taken) + 1;
            }
            const std::size_t size = encoded_size(item) + 1;
            // The cursor set above already lies past this event, so skipping it needs no cursor
            // change.
            if (size > room_bytes) {
                // No reply could ever carry it: passing it by is the only way forward.
                out.lagged = true;
                continue;
            }
            if (size > room_bytes - used) {
                // Rewinds the page-end cursor set above. The rest of this page and every remaining
                // bucket are left for the next pull, and full ends the outer loop.
                cursor = item.seq - 1;  // the next pull starts with it
                full = true;
                break;
            }
            used += size;
            out.events.push_back(std::move(item));
        }
    }
    // Advances even when the reply filled early, so the next pull starts from the next bucket.
    out.next_rotation = (start + 1) % n;
    return out;
}

std::vector<cw::ipc::SourceLiveness> source_liveness(const CommandRuntime& commands,
                                                     const std::vector<PullSource>& sources) {
    std::vector<cw::ipc::SourceLiveness> out;
    out.reserve(sources.size());
    for (const auto& [bucket_id, source] : sources) {
        cw::ipc::SourceLiveness entry{bucket_id, source.job_id, source.probe_id, {}};
        // A watch, or a source with no job id, is reported as running without a lookup.
        if (source.file_watch || !source.job_id) {
            entry.liveness.state = core::Liveness::Running{};
        } else if (auto job = commands.job_snapshot(*source.job_id); !job) {
            // A job the command runtime does not know is reported as dropped, with 0.
            entry.liveness.state = core::Liveness::Dropped{0};
        } else {
            switch (job->state) {
                case core::JobState::Starting:
                    entry.liveness.state = core::Liveness::Starting{};
                    break;
                case core::JobState::Running:
                    entry.liveness.state = core::Liveness::Running{};
                    break;
                case core::JobState::Exited:
                    // An exited job with no exit code is reported with 0.
                    entry.liveness.state = core::Liveness::Exited{job->exit_code.value_or(0)};
                    break;
                case core::JobState::Cancelled:
                    // A cancelled job is reported as stopped.
                    entry.liveness.state = core::Liveness::Stopped{};
                    break;
                case core::JobState::Failed:
                    entry.liveness.state = core::Liveness::Failed{job->exit_code, job->signal};
                    break;
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::size_t pull_reply_base_bytes(const std::vector<cw::ipc::SourceLiveness>& liveness) {
    cw::ipc::SubscriptionPullResponse empty;
    empty.liveness = liveness;
    // The longest correlation id and the longer word of each flag.
    const cw::ipc::ResponseEnvelope envelope{std::numeric_limits<std::uint64_t>::max(), std::move(empty)};
    auto text = cw::ipc::response_envelope_json(envelope);
    // If the envelope cannot be encoded, the whole frame is taken as the base.
    return text ? text->size() : cw::ipc::MAX_FRAME_BYTES;
}

asio::awaitable<IpcResult> pull(std::shared_ptr<DaemonState> state,
                                std::shared_ptr<SubscriptionRegistry> registry,
                                std::shared_ptr<const cw::ipc::SubscriptionPullParams> params,
                                std::shared_ptr<const PullHooks> hooks) {
    // An id that is not a UUID gets the same reply as an unknown subscription.
    auto parsed = core::parse_uuid(params->sub_id);
    if (!parsed) co_return std::unexpected(unknown_subscription(params->sub_id));
    const core::UuidBytes sub_id = *parsed;
    const std::uint64_t max = clamp_pull_max(params->max);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(clamp_pull_timeout(params->timeout_ms));
    const auto executor = co_await asio::this_coro::executor;

    // Plain statements around each co_await: g++ 12 miscompiles a co_await inside a conditional or a
    // co_return expression.
    for (;;) {
        // Each round takes a fresh registry snapshot, which supplies the sources, cursors,
        // predicate, rotation and truncated flag.
        auto snapshot = registry->pull_snapshot(sub_id, *state->buckets, *state->sources);
        if (!snapshot) co_return std::unexpected(snapshot.error());

        // Every waiter is armed (its generation taken) before any bucket is read, so an append after
        // this point wakes the round.
        std::vector<Armed> armed;
        std::vector<PullSource> readable;
        for (auto& source : snapshot->sources) {
            // A bucket whose notifier cannot be had is left out of both lists, so every bucket
            // read has a waiter.
            auto notify = state->buckets->bucket_notify(source.bucket_id);
            if (!notify) {
                log::warn(kPullTarget,
                          "subscription_pull: skipping in-scope bucket — bucket_notify failed ({}); dropped "
                          "from both waiter and drain sets to avoid desync",
                          notify.error().display());
                continue;
            }
            const auto seen = (*notify)->generation();
            armed.push_back({std::move(*notify), seen});
            readable.push_back(std::move(source));
        }

        // A cancellation that came while the request was not waiting (the peer hung up during a
        // blocking step) must not sit out the whole timeout.
        const auto early_cancel = (co_await asio::this_coro::cancellation_state).cancelled();
        if (early_cancel != asio::cancellation_type::none) co_return std::unexpected(cancelled_reply());

        // With no readable bucket there is nothing to arm, so it waits out the deadline. It then
        // touches the subscription and replies with no events, committing no cursors.
        if (readable.empty()) {
            auto idle = std::make_shared<BucketWake>(executor);
            idle->timer.expires_at(deadline);
            boost::system::error_code ignored;
            co_await idle->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            const auto idle_cancel = (co_await asio::this_coro::cancellation_state).cancelled();
            if (idle_cancel != asio::cancellation_type::none) co_return std::unexpected(cancelled_reply());
            (void)registry->touch(sub_id);
            co_return cw::ipc::SubscriptionPullResponse{{}, {}, false, snapshot->truncated};
        }

        auto liveness = source_liveness(*state->commands, readable);
        const std::size_t base = pull_reply_base_bytes(liveness);
        // The room for events is what the frame leaves after the base, or 0 if the base fills it.
        const std::size_t room = base < cw::ipc::MAX_FRAME_BYTES ? cw::ipc::MAX_FRAME_BYTES - base : 0;
        // The registry stays as it was until a commit, so a failing or cancelled round changes
        // nothing there.
        SubscriptionCursors working = snapshot->cursors;
        auto collected = collect_bucket_events(*state->buckets, readable, working, snapshot->predicate, max,
                                               snapshot->rotation, room);
        if (!collected) co_return std::unexpected(collected.error());
        // Cursors are committed even for an empty reply at the deadline, so events the filter
        // skipped stay skipped.
        if (!collected->events.empty() || std::chrono::steady_clock::now() >= deadline) {
            (void)registry->commit_cursors(sub_id, working, collected->next_rotation);
            co_return cw::ipc::SubscriptionPullResponse{std::move(collected->events), std::move(liveness),
                                                        collected->lagged, snapshot->truncated};
        }
        // Runs only in a round that found nothing and is about to wait.
        if (hooks && hooks->before_wait) hooks->before_wait();

        // Only a round that found nothing arms a timer.
        auto wake = std::make_shared<BucketWake>(executor);
        wake->timer.expires_at(deadline);

        std::vector<std::pair<std::shared_ptr<core::BucketNotify>, core::BucketNotify::WaitToken>> tokens;
        for (const auto& waiter : armed) {
            // A token of 0 means the bucket changed since its generation was read. The wake is
            // then already notified, so no further waiters are armed.
            const auto token = waiter.notify->on_change(waiter.seen, wake->callback(wake));
            if (token == 0) break;  // changed already: the callback has run
            tokens.emplace_back(waiter.notify, token);
        }
        // Waits only if no bucket has fired yet; otherwise the round goes straight on.
        if (!wake->notified()) {
            boost::system::error_code ignored;
            co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // Every registered waiter is cancelled before the round ends, whether the wake came from a
        // bucket or the timer.
        for (const auto& [notify, token] : tokens) notify->cancel(token);
        const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) co_return std::unexpected(cancelled_reply());
        // A notification wins a tie with the deadline: the next round reads what woke it.
        if (wake->notified()) continue;

        // Liveness is read again, since job states may have changed during the wait. The cursors
        // of the empty round are committed, so filtered-out skips persist.
        liveness = source_liveness(*state->commands, readable);
        (void)registry->commit_cursors(sub_id, working, collected->next_rotation);
        co_return cw::ipc::SubscriptionPullResponse{
            {}, std::move(liveness), collected->lagged, snapshot->truncated};
    }
}

}  // namespace cw::daemon::subscriptions
