/*
 * Runs ensure::ensure against copies of the fake daemon through DaemonFixture and checks each
 * outcome variant (index 0 AlreadyRunning, 1 Started, 2 Unavailable) with its fields. Each daemon
 * that starts appends its pid, argv and environment to starts.log, which the tests read through
 * started_pids and recorded. The cases cover a normal start, reaping, refusals before any spawn, a
 * bind timeout, a held lock, a lock that cannot be opened and two processes racing. TearDown kills
 * every recorded pid, so daemons that the timeout cases leave running do not outlive the test.
 */
#include "supervisor/ensure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "log/log.h"
#include "supervisor/bring_up_lock.h"
#include "supervisor/probe.h"
#include "supervisor/process.h"

namespace cw::supervisor {
namespace {

using namespace testing;

using EnsureTest = DaemonFixture;

TEST_F(EnsureTest, StartsTheDaemonWithItsCommandLineAndEnvironment) {
    // These variables are set in this process before ensure runs, and the checks below show which
    // of them reach the daemon and in what form.
    env_.set("CW_SESSION", "s1");
    env_.set("CW_WSL_DISTRO", "");
    env_.set("WSLENV", "KEEP/p");
    EnsureOutcome outcome = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(outcome.index(), 1u) << std::get<Unavailable>(outcome).last_error;
    const Started& started = std::get<Started>(outcome);
    EXPECT_EQ(started.endpoint, options_.endpoint);
    EXPECT_EQ(started.log_path, state_ / "logs" / "cinderwickd.log");
    EXPECT_TRUE(std::filesystem::exists(started.log_path));
    // Exactly one start block was logged, and its pid is the one reported in Started.
    EXPECT_EQ(started_pids(), std::vector<std::uint32_t>{*started.pid});

    // The daemon is given its data directory and asked to start in IPC server mode.
    EXPECT_EQ(recorded("argv"), (std::vector<std::string>{binary_.string(), "--data-dir", state_.string(),
                                                          "start", "--mode", "ipc-server"}));
    const auto env = recorded("env");
    auto has = [&](const std::string& entry) {
        return std::find(env.begin(), env.end(), entry) != env.end();
    };
    // The endpoint reaches the daemon through CW_SOCKET.
    EXPECT_TRUE(has("CW_SOCKET=" + options_.endpoint.endpoint_text()));
    EXPECT_TRUE(has("CW_SESSION=s1"));
    EXPECT_TRUE(has("CW_WSL_DISTRO="));
    // WSLENV is replaced by one that names CW_SESSION, not carried over from the starter.
    EXPECT_TRUE(has("WSLENV=CW_SESSION/u"));
    EXPECT_FALSE(has("WSLENV=KEEP/p"));
    // The daemon leads a session of its own, so the starter's terminal signals never reach it.
    EXPECT_EQ(::getsid(static_cast<pid_t>(*started.pid)), static_cast<pid_t>(*started.pid));

    // Found running now: one probe, no second start.
    EXPECT_EQ(run(ensure::ensure(options_.clone())),
              EnsureOutcome(AlreadyRunning{options_.endpoint, std::nullopt}));
    // The second ensure finds the daemon through its probe and logs no new start block.
    EXPECT_EQ(started_pids().size(), 1u);
}

// The daemon is killed directly; ensure must already have arranged for the exit to be waited on.
TEST_F(EnsureTest, ADeadDaemonIsReapedNotLeftAZombie) {
    const std::uint32_t pid = start_daemon();
    ASSERT_NE(pid, 0u);
    kill_pid(pid);
    // Our child until reaped: /proc/<pid> disappears only once someone has waited for it.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// Four failure paths run in turn, and each one changes the options left by the one before.
TEST_F(EnsureTest, OutcomesWhenNoDaemonComesUp) {
    options_.allow_spawn = false;
    auto disabled = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(disabled.index(), 2u);
    const Unavailable& off = std::get<Unavailable>(disabled);
    EXPECT_EQ(off.reason, EnsureError::EndpointBindFailed);
    EXPECT_EQ(off.last_error, "endpoint unreachable; spawn disabled");
    EXPECT_EQ(off.log_path, std::nullopt);
    EXPECT_FALSE(off.startup_attempted);
    // With spawning disabled, ensure fails before it creates the state directory.
    EXPECT_FALSE(std::filesystem::exists(state_));  // nothing touched

    options_.allow_spawn = true;
    options_.daemon_binary = temp_.path() / "missing" / "cinderwickd";
    auto missing = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(missing.index(), 2u);
    EXPECT_EQ(std::get<Unavailable>(missing).reason, EnsureError::BinaryNotFound);
    EXPECT_EQ(std::get<Unavailable>(missing).last_error,
              "daemon binary not found: " + (temp_.path() / "missing" / "cinderwickd").string());
    EXPECT_FALSE(std::get<Unavailable>(missing).startup_attempted);
    // A missing binary is caught before the log directory is created.
    EXPECT_FALSE(std::filesystem::exists(options_.log_dir));

    // A bare name is left to the program search, which fails at the start.
    options_.daemon_binary = "cinderwickd-not-on-any-path";
    // No existence check is made for a bare name, so the failure comes from the spawn itself,
    // after the log has been set up.
    auto bare = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(bare.index(), 2u);
    const Unavailable& spawn = std::get<Unavailable>(bare);
    EXPECT_EQ(spawn.reason, EnsureError::SpawnFailed);
    EXPECT_TRUE(spawn.last_error.starts_with("spawn: ")) << spawn.last_error;
    EXPECT_TRUE(spawn.startup_attempted);
    EXPECT_EQ(spawn.log_path, state_ / "logs" / "cinderwickd.log");

    // The log cannot be opened: a directory stands where it should be.
    options_.daemon_binary = binary_;
    // The earlier attempt left a log file behind. A directory put in its place makes the open fail
    // with EISDIR (21) before any start.
    std::filesystem::remove(state_ / "logs" / "cinderwickd.log");
    std::filesystem::create_directories(state_ / "logs" / "cinderwickd.log");
    auto log = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(log.index(), 2u);
    EXPECT_EQ(std::get<Unavailable>(log).reason, EnsureError::SpawnFailed);
    EXPECT_EQ(std::get<Unavailable>(log).last_error, "open log: Is a directory (os error 21)");
    EXPECT_FALSE(std::get<Unavailable>(log).startup_attempted);
}

TEST_F(EnsureTest, AStateDirectoryOthersCanWriteToGetsNothingOfOurs) {
    // As `--state-dir /tmp` would be: the daemon refuses it, and the bring-up lock and the log stay out.
    std::filesystem::create_directories(state_);
    // Mode 01777 is world-writable with the sticky bit, like a shared temp directory.
    ASSERT_EQ(::chmod(state_.c_str(), 01777), 0);
    auto refused = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(refused.index(), 2u);
    const Unavailable& unsafe = std::get<Unavailable>(refused);
    EXPECT_EQ(unsafe.reason, EnsureError::SpawnFailed);
    EXPECT_EQ(unsafe.last_error, state_.string() + " has mode 1777, which lets others write to it");
    EXPECT_FALSE(unsafe.startup_attempted);
    // Neither the lock file nor the log was created, and the mode is left as it was.
    EXPECT_TRUE(std::filesystem::is_empty(state_));
    EXPECT_EQ(std::filesystem::status(state_).permissions() & std::filesystem::perms::mask,
              static_cast<std::filesystem::perms>(01777));

    // One that others may only read and enter is ours to use.
    ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
    // With mode 0755 the same directory is accepted and a daemon starts.
    auto started = run(ensure::ensure(options_.clone()));
    EXPECT_EQ(started.index(), 1u);
}

// In never-bind mode the daemon logs its start and sleeps, so every ensure waits out its full
// timeout.
TEST_F(EnsureTest, ADaemonThatNeverBindsTimesOutAndKeepsRunning) {
    env_.set("FAKE_DAEMON_MODE", "never-bind");
    const struct {
        std::chrono::nanoseconds timeout;
        const char* text;
    } cases[] = {
        {std::chrono::milliseconds(300), "endpoint did not bind within 300ms"},
        {std::chrono::microseconds(1500), "endpoint did not bind within 1ms"},
    };
    // The second case shows the message truncates the timeout to whole milliseconds: 1500
    // microseconds reads as 1ms.
    for (const auto& c : cases) {
        options_.bind_timeout = c.timeout;
        auto outcome = run(ensure::ensure(options_.clone()));
        ASSERT_EQ(outcome.index(), 2u);
        const Unavailable& timeout = std::get<Unavailable>(outcome);
        EXPECT_EQ(timeout.reason, EnsureError::StartupTimeout);
        EXPECT_EQ(timeout.last_error, c.text);
        EXPECT_EQ(timeout.log_path, state_ / "logs" / "cinderwickd.log");
        EXPECT_TRUE(timeout.startup_attempted);
        // Elapsed time is at least the timeout in whole milliseconds: 300, then 1.
        EXPECT_GE(timeout.startup_elapsed_ms,
                  std::chrono::duration_cast<std::chrono::milliseconds>(c.timeout).count());
    }
    // Both daemons stay alive after their timeouts. The check waits until both start blocks are in
    // starts.log.
    ASSERT_TRUE(eventually([&] { return started_pids().size() == 2; }));
    for (std::uint32_t pid : started_pids()) EXPECT_TRUE(pid_alive(pid));
}

TEST_F(EnsureTest, AContendedWaiterTimesOutWithoutStarting) {
    std::filesystem::create_directories(state_);
    // Holding the bring-up lock here makes ensure act as a waiter for a peer that never binds.
    LockAttempt peer = try_lock_file((state_ / kLockFileName).string());
    ASSERT_TRUE(peer.acquired());
    options_.bind_timeout = std::chrono::milliseconds(300);
    auto outcome = run(ensure::ensure(options_.clone()));
    ASSERT_EQ(outcome.index(), 2u);
    const Unavailable& waited = std::get<Unavailable>(outcome);
    EXPECT_EQ(waited.reason, EnsureError::StartupTimeout);
    // A waiter neither opens a log nor spawns anything.
    EXPECT_EQ(waited.last_error, "lock contended; peer did not bind");
    EXPECT_EQ(waited.log_path, std::nullopt);
    EXPECT_FALSE(waited.startup_attempted);
    EXPECT_TRUE(started_pids().empty());

    // A peer whose daemon comes up in time: the waiter finds it running.
    options_.bind_timeout = std::chrono::seconds(10);
    // The peer's daemon is started directly with a 200 ms delay. The waiter's probes find it bound
    // well within the 10 s timeout.
    auto daemon = start({binary_.string(), "--data-dir", state_.string(), "start"},
                        {{"CW_SOCKET", options_.endpoint.endpoint_text()}, {"FAKE_DAEMON_DELAY_MS", "200"}});
    EXPECT_EQ(run(ensure::ensure(options_.clone())),
              EnsureOutcome(AlreadyRunning{options_.endpoint, std::nullopt}));
    (void)daemon.kill();
    (void)daemon.wait();
}

/// Keeps the records of the diagnostic log while it is installed.
class RecordingSink : public log::Sink {
  public:
    // Keeps "LEVEL target message" and drops the fields.
    void write(log::Level level, std::string_view target, std::string_view message,
               std::span<const log::Field>) override {
        records.push_back(fmt::format("{} {} {}", log::level_name(level), target, message));
    }
    // Trace lets records of every level reach write.
    log::Level threshold() const override { return log::Level::Trace; }
    std::vector<std::string> records;
};

TEST_F(EnsureTest, ALockThatCannotBeTakenOnlyCostsTheSingleFlight) {
    // A directory at the lock path makes opening the lock fail.
    std::filesystem::create_directories(state_ / kLockFileName);  // a directory: the open fails
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(log::install(sink));
    auto outcome = run(ensure::ensure(options_.clone()));
    // The sink is uninstalled before the checks, so a failed expectation cannot leave it
    // installed.
    log::uninstall(sink.get());
    // Without the lock, ensure still starts the daemon and logs exactly one warning.
    EXPECT_EQ(outcome.index(), 1u);
    EXPECT_EQ(sink->records,
              std::vector<std::string>{"WARN cinderwick_supervisor::ensure bring-up lock unavailable "
                                       "(Is a directory (os error 21)); spawning without "
                                       "single-flight"});
}

TEST_F(EnsureTest, TwoProcessesEnsuringAtOnceStartOneDaemon) {
    // The delay keeps the endpoint unbound long enough that both clients miss it on their first
    // probe.
    env_.set("FAKE_DAEMON_DELAY_MS", "300");  // both starters find nothing and race for the lock
    auto client = [&] {
        platform::SpawnOptions spawn;
        // Each client is another copy of the fake daemon running one ensure, which prints its
        // outcome on stdout.
        spawn.argv = {binary_.string(), "ensure", state_.string(), options_.endpoint.endpoint_text(),
                      "10000"};
        spawn.stderr_target = platform::StdioTarget::null();
        auto child = platform::spawn_process(spawn);
        if (!child) std::abort();
        return std::move(*child);
    };
    auto first = client();
    auto second = client();
    auto output = [](platform::ChildProcess& child) {
        platform::UniqueFd out = child.take_stdout();
        std::string text;
        char buffer[256];
        // Reads stdout to end of file before waiting, so the child never blocks on a full pipe.
        for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        (void)child.wait();
        return text;
    };
    std::vector<std::string> outcomes{output(first), output(second)};
    // Which client wins is unknown. Sorting puts "AlreadyRunning" before "Started".
    std::sort(outcomes.begin(), outcomes.end());
    ASSERT_EQ(started_pids().size(), 1u);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"AlreadyRunning\n",
                                                  "Started " + std::to_string(started_pids()[0]) + "\n"}));
}

}  // namespace
}  // namespace cw::supervisor
