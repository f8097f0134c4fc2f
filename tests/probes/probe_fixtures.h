/*
 * Shared fixtures for the probe tests. RecordingSink keeps what a probe appends and patches, under
 * a mutex, so test threads can read it while the probe's thread writes. every_line_rule and
 * slot_of build a sifter slot that turns each line into an event. Runtime runs an io_context on
 * its own thread, and eventually polls a condition until it holds.
 */
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probes/pipeline.h"
#include "sifters/rule_set.h"
#include "support/temp_dir.h"

namespace cw::probes::testing {

/// Records what a probe hands over; seqs count from 1 unless `store` is off (then nothing is stored).
class RecordingSink : public ProbeSink {
  public:
    // The event is kept whether or not store is set. store only decides whether a sequence number
    // is returned, so seq_ stays at 0 while it is off.
    std::optional<std::uint64_t> append(core::PendingEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        if (!store) return std::nullopt;
        return ++seq_;
    }
    PatchOutcome patch(const core::BucketId& bucket_id, const sifters::NoisePatch& patch) override {
        std::lock_guard lock(mutex_);
        patched_buckets_.push_back(bucket_id);
        patches_.push_back(patch);
        return PatchOutcome::Applied;
    }
    std::vector<core::PendingEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<sifters::NoisePatch> patches() const {
        std::lock_guard lock(mutex_);
        return patches_;
    }
    /// The matched line texts, in order.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // events() copies the list under the lock, then each copy's "line" capture is read, so
        // every recorded event must carry one.
        for (const auto& event : events()) out.push_back(*event.captures->find("line"));
        return out;
    }

    bool store = true;

  private:
    mutable std::mutex mutex_;
    std::vector<core::PendingEvent> events_;
    std::vector<core::BucketId> patched_buckets_;
    std::vector<sifters::NoisePatch> patches_;
    std::uint64_t seq_ = 0;
};

inline core::RuleDefinition every_line_rule(core::Severity severity = core::Severity::High) {
    core::RuleDefinition rule;
    rule.id = "test.every-line";
    rule.version = 1;
    rule.kind = core::RuleKind::Regex;
    rule.status = core::RuleStatus::Active;
    rule.severity = severity;
    rule.event_kind = "line";
    // Matches at the start of every line, empty ones included, so each line becomes an event whose
    // summary is the line.
    rule.pattern = "^";
    rule.summary_template = "${line}";
    return rule;
}

inline std::shared_ptr<sifters::SifterSlot> slot_of(const std::vector<core::RuleDefinition>& rules) {
    // The compile result is dereferenced, so the rules given must compile; the tests also pass an
    // empty list.
    return std::make_shared<sifters::SifterSlot>(*sifters::compile(rules));
}

/// An io_context run by one background thread for the life of the object.
class Runtime {
  public:
    // Members are built in declaration order, so io_ and the work guard exist before the thread
    // calls run(). The guard keeps run() from returning while no work is queued.
    Runtime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    boost::asio::io_context& io() { return io_; }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

/// Polls `condition` until it holds or `limit` has passed (a guard against a hang, not a figure).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that came true during the final 10 ms
    // sleep still counts.
    return condition();
}

using test_support::TempDir;

}  // namespace cw::probes::testing
