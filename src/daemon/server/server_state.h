#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/activity_clock.h"
#include "daemon/server/method_table.h"
#include "ipc/request.h"
#include "ipc/result.h"
#include "store/audit_sink.h"
#include "store/error.h"

namespace cw::daemon {

/// Receives an audit row count once, on any thread.
using AuditCountDone = std::move_only_function<void(std::expected<std::uint64_t, store::StoreError>)>;

/// The part of the shared daemon state that the server reads: what the dispatcher's own arms answer
/// with, the audit sink for the request rows, the activity clock, the shutdown trigger, the start
/// instant and the method table. Built once by the daemon host and shared by every connection.
struct ServerState {
    /// A table holding the dispatcher's own six arms.
    ServerState();

    std::filesystem::path data_dir;
    /// The configured profile as replies name it: "DeveloperLocal", "RepoOnly", "ReadOnlyObserver" or
    /// "AdminDebug".
    std::string policy_profile_name = "DeveloperLocal";
    std::uint64_t file_window_bytes = 0;
    std::uint64_t bucket_read_limit = 0;
    /// Where request audit rows go; none: they are not written.
    std::shared_ptr<store::AuditSink> audit;
    /// Asks the daemon's store for its audit row count without making the caller wait (see
    /// `store_audit_count`); none: the count is reported as unavailable.
    std::function<void(AuditCountDone done)> audit_count;
    /// Raises the daemon's single shutdown signal (may be called again).
    std::function<void()> trigger_shutdown;
    ActivityClock activity;
    /// Uptime counts from here: the host sets it just before it starts the listener.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    MethodTable methods;
};

/// `StoreClient::audit_count` of `store` as an `audit_count` member: the answer comes from the store
/// actor's thread, so no I/O thread waits on the database.
std::function<void(AuditCountDone done)> store_audit_count(store::StoreClient store);

}  // namespace cw::daemon
