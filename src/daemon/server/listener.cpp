#include "daemon/server/listener.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/services/descriptor_budget.h"
#include "log/log.h"
#include "platform/endpoint_listener.h"
#include "platform/peer_credentials.h"

namespace cw::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

bool ListenerTask::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void ListenerTask::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
    changed_.notify();
}

asio::awaitable<void> ListenerTask::wait() {
    for (;;) {
        const auto seen = changed_.version();
        if (ended()) co_return;
        co_await changed_.wait_change(seen);
    }
}

bool ListenerTask::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

namespace {

std::string os_text(const platform::EndpointError& error) {
    return error.os_code != 0 ? std::to_string(error.os_code) : std::string("?");
}

std::string error_text(const platform::EndpointError& error) {
    if (error.path.empty()) return error.text;
    return fmt::format("{}: {}", error.text, error.path);
}

constexpr std::string_view kServerTarget = "cinderwickd::server";

using Acceptor = asio::local::stream_protocol::acceptor;

struct Listener {
    std::string endpoint;
    std::shared_ptr<ServerState> state;
    ListenerStopReceiver stop;
    ServeOptions options;
    std::shared_ptr<ConnectionSet> connections;
    asio::any_io_executor state_executor;

    // Owned by the listener's strand: the bound endpoint, consecutive accept failures, and a socket
    // bound again at the endpoint's path that the accept loop is yet to take over.
    std::optional<platform::EndpointListener> bound{};
    unsigned failures = 0;
    platform::UniqueFd replacement{};

    void say(const std::string& line) const {
        if (options.diagnostics) options.diagnostics(line);
    }

    /// Waits the retry pause or until stop changes; true when the listener must drain.
    asio::awaitable<bool> pause() {
        asio::steady_timer timer(co_await asio::this_coro::executor, options.retry_pause);
        boost::system::error_code ignored;
        co_await (stop.wait_change() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
        co_return stop.stopped();
    }

    /// Registers an accepted connection and starts its task: `at_once` runs its first steps right here,
    /// on the accepting thread; otherwise they are deferred until the current handler is done (and
    /// taken by an idle thread when this one is still busy).
    void start_connection(platform::UniqueFd fd, const platform::PeerCredentials& credentials, bool at_once) {
        Strand strand = asio::make_strand(state_executor);
        auto signal = std::make_shared<asio::cancellation_signal>();
        // A client at the door is worth more than the connection idle the longest; when none can be
        // evicted it goes into the reserve. Should every one have turned busy meanwhile and the
        // reserve be full, the newcomer is served above the cap.
        bool in_reserve = false;
        if (connections->at_cap() && !connections->evict_longest_idle())
            in_reserve = !connections->reserve_full();
        auto slot = connections->add(
            [strand, signal] {
                asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
            },
            fd.get(), ConnectionSet::Clock::now(), in_reserve);
        // Copies, not the listener: a deferred start can run after the listener is gone.
        auto start = [strand, signal, slot, fd = std::move(fd), state = state, stop = stop,
                      peer = PeerIdentity::from_credentials(credentials), diagnostics = options.diagnostics,
                      deadlines = options.deadlines, connections = connections]() mutable {
            cw::ipc::FrameSocket socket(strand);
            boost::system::error_code error;
            socket.assign(asio::local::stream_protocol(), fd.get(), error);
            if (error) {
                connections->remove(slot->id());  // `fd` still owns the descriptor and closes it
                return;
            }
            (void)fd.release();
            asio::co_spawn(strand,
                           handle_connection(std::move(socket), std::move(state), std::move(stop),
                                             std::move(peer), std::move(diagnostics), deadlines, slot),
                           asio::bind_cancellation_slot(
                               signal->slot(), [connections, id = slot->id(), signal](std::exception_ptr) {
                                   connections->remove(id);
                               }));
        };
        if (at_once) {
            start();
        } else {
            asio::defer(state_executor, std::move(start));
        }
    }

    asio::awaitable<void> drain() {
        if (connections->size() == 0) co_return;
        asio::steady_timer deadline(co_await asio::this_coro::executor, options.drain_deadline);
        for (;;) {
            const auto seen = connections->changed.version();
            if (connections->size() == 0) co_return;
            boost::system::error_code ignored;
            auto outcome = co_await (connections->changed.wait_change(seen) ||
                                     deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
            if (outcome.index() == 1) {
                connections->cancel_all();
                co_return;
            }
        }
    }

    asio::awaitable<void> run() {
        if (stop.stopped()) co_return;

        // The endpoint's security: the verified private directory comes first; no socket is ever bound
        // without it.
        auto location = platform::locate_endpoint(endpoint, options.environment);
        if (!location) {
            say(classify_create_error(location.error(), true, 1, options.retry_pause).line);
            co_return;
        }
        if (auto secured = platform::secure_endpoint_directory(*location, options.environment); !secured) {
            say(fmt::format("cinderwickd: SDDL build failed: {}; refusing to bind named pipe (fail-closed)",
                            error_text(secured.error())));
            co_return;
        }

        while (!bound) {
            if (stop.stopped()) co_return;
            auto attempt = platform::bind_endpoint(*location, options.environment);
            if (attempt) {
                bound.emplace(std::move(*attempt));
                break;
            }
            if (attempt.error().kind == platform::EndpointError::Kind::UnsafeDirectory) {
                say(fmt::format(
                    "cinderwickd: SDDL build failed: {}; refusing to bind named pipe (fail-closed)",
                    error_text(attempt.error())));
                co_return;
            }
            auto verdict = classify_create_error(attempt.error(), true, ++failures, options.retry_pause);
            say(verdict.line);
            if (verdict.stop || co_await pause()) co_return;
        }
        failures = 0;

        auto executor = co_await asio::this_coro::executor;
        auto acceptor = std::make_shared<Acceptor>(executor);
        // A raised stop cancels the wait for the next client (hook and loop share this strand).
        auto stop_hook = stop.on_change(executor, [weak = std::weak_ptr(acceptor)] {
            if (auto live = weak.lock()) {
                boost::system::error_code ignored;
                live->cancel(ignored);
            }
        });
        boost::system::error_code assign_error;
        acceptor->assign(asio::local::stream_protocol(), bound->take_socket().release(), assign_error);
        if (assign_error) {
            say(fmt::format("cinderwickd: pipe create failed (fatal, os={}): {}; stopping accept loop",
                            assign_error.value(), cw::ipc::io_error_text(assign_error)));
            co_return;
        }

        // The watch ends when the accept loop does (it never ends first).
        co_await (accept_loop(*acceptor) || watch_endpoint(acceptor));
        acceptor->close(assign_error);
        bound.reset();  // unlink the socket file and release the lock before draining
        if (options.endpoint_released) options.endpoint_released();
        co_await drain();
    }

    /// Takes every client waiting in the backlog of `listening` (admitted ones start deferred).
    void accept_waiting(int listening) {
        for (;;) {
            auto accepted = platform::accept_connection(listening);
            if (!accepted) {
                if (accepted.error().kind == platform::AcceptError::Kind::Aborted) continue;
                return;
            }
            auto credentials = platform::peer_credentials(accepted->get());
            if (!credentials || !platform::is_admitted(*credentials, options.environment.euid)) continue;
            start_connection(std::move(*accepted), *credentials, false);
        }
    }

    /// Serves on the socket bound again at the endpoint's path; false when it cannot be taken over.
    bool take_replacement(Acceptor& acceptor) {
        // Clients that connected before the path changed are still in the old socket's backlog.
        accept_waiting(acceptor.native_handle());
        boost::system::error_code error;
        acceptor.close(error);
        acceptor.assign(asio::local::stream_protocol(), replacement.release(), error);
        if (!error) return true;
        say(fmt::format("cinderwickd: pipe create failed (fatal, os={}): {}; stopping accept loop",
                        error.value(), cw::ipc::io_error_text(error)));
        return false;
    }

    asio::awaitable<void> accept_loop(Acceptor& acceptor) {
        // At the cap a connection is only evicted when idle; until one is, clients go into the reserve,
        // and once that is full they wait in the backlog.
        const auto nobody_to_evict = [this] {
            if (!connections->at_cap() || !connections->reserve_full()) return false;
            const auto next = connections->next_eviction();
            return !next || *next > ConnectionSet::Clock::now();
        };
        asio::steady_timer eviction_due(co_await asio::this_coro::executor);
        for (;;) {
            if (stop.stopped()) break;
            if (replacement && !take_replacement(acceptor)) break;
            if (nobody_to_evict()) {
                // Taking no connection until one ends, turns idle or has been idle long enough.
                const auto seen = connections->changed.version();
                if (nobody_to_evict()) {
                    const auto next = connections->next_eviction();
                    eviction_due.expires_at(next ? *next : ConnectionSet::Clock::time_point::max());
                    boost::system::error_code ignored;
                    co_await (stop.wait_change() || connections->changed.wait_change(seen) ||
                              eviction_due.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
                }
                continue;
            }
            // Finished connection tasks remove themselves from the set; here only a client, the stop
            // or a socket bound again can wake the listener.
            boost::system::error_code wait_error;
            co_await acceptor.async_wait(asio::socket_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, wait_error));
            if (stop.stopped()) break;
            if (replacement) continue;

            // The first connection of a wake starts inline, at once: a lone client is served before
            // the listener looks at the backlog again. The others of a burst are deferred, so that idle
            // threads start them while this one keeps draining the backlog (started inline, they would
            // all run here, one after another, behind the accept loop).
            bool first = true;
            bool must_stop = false;
            while (!stop.stopped()) {
                if (nobody_to_evict()) break;
                auto accepted = platform::accept_connection(acceptor.native_handle());
                if (accepted) {
                    failures = 0;
                    auto credentials = platform::peer_credentials(accepted->get());
                    // Admission: only our own uid or root; anyone else is closed before a byte is read.
                    if (!credentials || !platform::is_admitted(*credentials, options.environment.euid))
                        continue;
                    start_connection(std::move(*accepted), *credentials, std::exchange(first, false));
                    continue;
                }
                const auto& error = accepted.error();
                if (error.kind == platform::AcceptError::Kind::WouldBlock) break;
                if (error.kind == platform::AcceptError::Kind::Aborted) continue;
                if (error.kind == platform::AcceptError::Kind::Resource) {
                    must_stop = co_await pause();
                    break;
                }
                platform::EndpointError as_endpoint{
                    platform::EndpointError::Kind::Other, error.os.code, error.os.display(), {}};
                auto verdict = classify_create_error(as_endpoint, false, ++failures, options.retry_pause);
                say(verdict.line);
                must_stop = verdict.stop || co_await pause();
                break;
            }
            if (must_stop) break;
        }
    }

    /// Looks at the endpoint's path every `endpoint_check`: once it no longer names the socket being
    /// served (removed, or another file put there), binds the path again and hands the new socket to
    /// the accept loop, so clients find the daemon, with all its state, where they look for it. Runs
    /// until the accept loop ends (which cancels it).
    asio::awaitable<void> watch_endpoint(std::shared_ptr<Acceptor> acceptor) {
        co_await asio::this_coro::throw_if_cancelled(false);  // its cancellation is its end, not an error
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::string last_failure;
        for (;;) {
            timer.expires_after(options.endpoint_check);
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                co_return;
            if (stop.stopped() || replacement || bound->serves_its_path()) continue;
            const std::string& path = bound->location().socket_path;
            struct stat info {};
            const char* what = ::lstat(path.c_str(), &info) == 0 ? "another file is there" : "it was removed";
            auto rebound = bound->rebind(options.environment);
            if (!rebound) {
                // Said once per reason; the next look tries again.
                std::string text = error_text(rebound.error());
                if (text != last_failure) {
                    log::warn(
                        kServerTarget,
                        "endpoint {} no longer names this daemon's socket ({}) and cannot be bound again: {}",
                        endpoint, what, text);
                }
                last_failure = std::move(text);
                continue;
            }
            last_failure.clear();
            replacement = bound->take_socket();
            log::info(kServerTarget, "endpoint {} no longer named this daemon's socket ({}); bound it again",
                      endpoint, what);
            boost::system::error_code cancel_error;
            acceptor->cancel(cancel_error);  // the accept loop takes the new socket over
        }
    }
};

asio::awaitable<void> run_listener(std::shared_ptr<Listener> listener) {
    co_await listener->run();
}

}  // namespace

CreateErrorVerdict classify_create_error(const platform::EndpointError& error, bool first, unsigned count,
                                         std::chrono::milliseconds retry_pause) {
    using Kind = platform::EndpointError::Kind;
    const bool fatal = error.kind == Kind::AccessDenied || error.kind == Kind::InvalidName ||
                       error.kind == Kind::UnsafeDirectory || (first && error.kind == Kind::AlreadyExists);
    if (fatal) {
        return {true, fmt::format("cinderwickd: pipe create failed (fatal, os={}): {}; stopping accept loop",
                                  os_text(error), error_text(error))};
    }
    if (count >= kMaxCreateFailures) {
        return {
            true,
            fmt::format("cinderwickd: pipe create failed after {} retries (os={}): {}; stopping accept loop",
                        kMaxCreateFailures, os_text(error), error_text(error))};
    }
    return {false,
            fmt::format("cinderwickd: pipe create transient error ({}/{}, os={}): {}; retrying in {}ms",
                        count, kMaxCreateFailures, os_text(error), error_text(error), retry_pause.count())};
}

ListenerHandle serve(asio::any_io_executor executor, std::string endpoint, std::shared_ptr<ServerState> state,
                     ServeOptions options) {
    ListenerHandle handle;
    handle.task = std::make_shared<ListenerTask>();
    // The cap follows the descriptors the daemon can spare: a low open-file limit lowers it.
    const ConnectionBudget budget = connection_budget(options.max_connections, options.reserve_connections);
    if (budget.lowered) {
        log::info(kServerTarget,
                  "connection cap {} with {} in reserve (asked for {} and {}): open files limit {}, {} open",
                  budget.cap, budget.reserve, options.max_connections, options.reserve_connections,
                  budget.count.limit, budget.count.open);
    }
    auto connections = std::make_shared<ConnectionSet>(budget.cap, options.evict_after, budget.reserve);
    auto listener =
        std::make_shared<Listener>(Listener{std::move(endpoint), std::move(state), handle.stop.subscribe(),
                                            std::move(options), std::move(connections), executor});
    Strand strand = asio::make_strand(executor);
    asio::co_spawn(strand, run_listener(listener),
                   [task = handle.task](std::exception_ptr) { task->mark_ended(); });
    return handle;
}

}  // namespace cw::daemon
