/*
 * Lists the daemon sessions recorded under the data root. Entries not marked alive become stale
 * rows with no network traffic, and each live entry gets a health probe. All probes run
 * concurrently, and each reply sets that row's state and idle time. The rows are then padded into
 * a fixed-width table and written to the stream. cmd_session_list reads the session list first and
 * then runs print_sessions on a fresh single-threaded runtime.
 */
#include "cli/session_list.h"

#include <exception>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/runtime.h"
#include "cli/table.h"
#include "supervisor/probe.h"
#include "supervisor/process.h"

namespace cw::cli {
namespace asio = boost::asio;

namespace {

SessionProbe stale_row(const supervisor::SessionEntry& entry) {
    // A stale row keeps the recorded pid and endpoint but shows "-" for idle, since no probe is
    // sent.
    return {entry.token, std::to_string(entry.daemon.pid), "stale", "-", entry.daemon.endpoint};
}

asio::awaitable<int> print_sessions(std::vector<supervisor::SessionEntry> sessions, std::ostream* out) {
    auto rows = co_await probe_sessions(std::move(sessions));
    *out << render_session_table(rows);
    out->flush();
    // The status is 1 when the stream reports failure after the flush, otherwise 0.
    co_return out->good() ? 0 : 1;
}

}  // namespace

supervisor::SessionCheck daemon_image_check(platform::System& system) {
    return [&system](std::uint32_t pid, const std::filesystem::path&) {
        // The path argument is ignored; only the pid is checked against the daemon image.
        return supervisor::replace::is_daemon_process(pid, system);
    };
}

asio::awaitable<SessionProbe> probe_session(std::string token, std::string pid, std::string endpoint,
                                            supervisor::EndpointKind kind) {
    auto reply = co_await supervisor::ensure::probe_health(std::move(kind));
    // The row starts as unresponsive and stays so without a reply; a reply sets alive, and
    // idle_secs 42 becomes "42s" or "?" when absent.
    SessionProbe row{std::move(token), std::move(pid), "unresponsive", "-", std::move(endpoint)};
    if (reply) {
        row.state = "alive";
        row.idle = reply->idle_secs ? std::to_string(*reply->idle_secs) + "s" : "?";
    }
    co_return row;
}

asio::awaitable<std::vector<SessionProbe>> probe_sessions(std::vector<supervisor::SessionEntry> entries) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<SessionProbe> rows;
    using Probe =
        decltype(asio::co_spawn(executor, std::declval<asio::awaitable<SessionProbe>>(), asio::deferred));
    std::vector<Probe> probes;
    for (auto& entry : entries) {
        if (!entry.alive) {
            rows.push_back(stale_row(entry));
            continue;
        }
        auto kind = supervisor::endpoint_kind(entry.daemon.endpoint);
        probes.push_back(
            asio::co_spawn(executor,
                           probe_session(std::move(entry.token), std::to_string(entry.daemon.pid),
                                         std::move(entry.daemon.endpoint), std::move(kind)),
                           asio::deferred));
    }
    // With only stale entries, or none, the parallel group is never built or awaited.
    if (probes.empty()) co_return rows;
    // All probes in flight together; rows are collected in the order the probes were started.
    auto [order, failures, probed] = co_await asio::experimental::make_parallel_group(std::move(probes))
                                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < probed.size(); ++i) {
        // failures[i] holds probe i's exception; a probe that threw adds no row, so the table can
        // have fewer rows than entries.
        if (!failures[i]) rows.push_back(std::move(probed[i]));
    }
    co_return rows;
}

std::string render_session_table(const std::vector<SessionProbe>& rows) {
    static constexpr Column kColumns[] = {{"SESSION", 18, Align::Left},
                                          {"PID", 10, Align::Right},
                                          {"STATE", 14, Align::Left},
                                          {"IDLE", 6, Align::Left},
                                          {"ENDPOINT", std::nullopt, Align::Left}};
    std::string text = table_header(kColumns);
    for (const auto& row : rows)
        text += table_line(kColumns, {row.token, row.pid, row.state, row.idle, row.endpoint});
    return text;
}

int cmd_session_list(std::ostream& out, platform::System& system) {
    auto sessions =
        supervisor::list_sessions(supervisor::default_data_root(), daemon_image_check(system), system);
    // The lambda captures sessions by reference and moves it into the coroutine, which completes
    // before cmd_session_list returns.
    return run_single_threaded([&] { return print_sessions(std::move(sessions), &out); });
}

int cmd_session_list() {
    return cmd_session_list(std::cout);
}

}  // namespace cw::cli
