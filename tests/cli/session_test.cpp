/*
 * Tests stopping, listing and reaping daemon sessions under a temporary data root, using fake
 * daemons on sockets and a fake process table shared with the code under test. SessionTest writes
 * each session's pid file into the data root for the token default, or into a subdirectory for any
 * other token. It starts a FakeDaemon whose mode decides how a shutdown is answered. Entries are
 * built through the same image check and table the stop code uses, so outcomes can be checked
 * against the kills, pid files and shutdown counts the fakes record. ReapTest adds the reap
 * command's output streams and exit codes.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/session_list.h"
#include "cli/session_reap.h"
#include "cli/session_stop.h"
#include "session_fixture.h"

namespace cw::cli {
namespace {

using namespace testing;

// The image registered for a daemon. A live pid with another image is treated below as stale or is
// refused.
constexpr std::string_view kDaemonImage = "/opt/cw/bin/cinderwickd";

// Short bounds: the fakes answer at once, so the windows only decide how long a lingering one is given.
constexpr StopTimings kQuick{std::chrono::milliseconds(1000), std::chrono::milliseconds(300),
                             std::chrono::milliseconds(20), std::chrono::milliseconds(600)};

using supervisor::testing::run;

class SessionTest : public ::testing::Test {
  protected:
    // CW_DATA points the code under test at the temporary root. CW_SESSION is unset so the
    // surrounding environment cannot choose a session.
    void SetUp() override {
        root_ = temp_.path() / "data";
        std::filesystem::create_directories(root_);
        env_.set("CW_DATA", root_.string());
        env_.unset("CW_SESSION");
    }
    std::string socket(const std::string& name) const { return (temp_.path() / (name + ".sock")).string(); }
    /// A session with a fake daemon behind it, its process in the table.
    FakeDaemon& serve(const std::string& token, std::uint32_t pid, FakeMode mode, std::uint64_t idle = 0,
                      std::string image = std::string(kDaemonImage)) {
        // The process exists before the pid file and the daemon, so the session is alive as soon
        // as it is listed.
        system_.add_process(pid, std::move(image));
        const auto state_dir = token == "default" ? root_ : root_ / token;
        seed_session(state_dir, pid, socket(token));
        // unique_ptr keeps the returned references valid as the vector grows, since FakeDaemon can
        // be neither copied nor moved.
        daemons_.push_back(std::make_unique<FakeDaemon>(socket(token), mode, idle, system_, pid, state_dir));
        return *daemons_.back();
    }
    supervisor::SessionEntry entry(const std::string& token) {
        // A missing session records a failure and yields a default entry, so the test still
        // reaches its checks.
        auto found = supervisor::session_entry(token == "default" ? root_ : root_ / token, token,
                                               daemon_image_check(system_), system_);
        if (!found) ADD_FAILURE() << "no session " << token;
        return found.value_or(supervisor::SessionEntry{});
    }
    ReapOutcome stop(const std::string& token) {
        return run(shutdown_session(entry(token), &system_, kQuick));
    }
    bool has_pidfile(const std::string& token) const {
        return std::filesystem::exists((token == "default" ? root_ : root_ / token) / "cinderwickd.pid");
    }

    TempDir temp_;
    EnvGuard env_;
    std::filesystem::path root_;
    SharedFakeSystem system_;
    // Declared last, so the daemons are destroyed first and join their threads while the process
    // table and temporary directory still exist.
    std::vector<std::unique_ptr<FakeDaemon>> daemons_;
};

TEST_F(SessionTest, StopOfAStaleSessionOnlyCleansUpItsOwnPidFile) {
    seed_session(root_ / "dead", 4001, socket("dead"));
    // Pid 4001 is not in the table, so the pid file is stale and gets removed.
    EXPECT_EQ(stop("dead"), ReapOutcome::StalePidfileRemoved);
    EXPECT_FALSE(has_pidfile("dead"));

    // Rewritten by a newer daemon between the listing and the stop: left in place.
    seed_session(root_ / "raced", 4002, socket("raced"));
    // The entry keeps pid 4002 while the file on disk now names 4003. The stop sees the mismatch
    // and leaves the newer file.
    auto listed = entry("raced");
    seed_session(root_ / "raced", 4003, socket("raced"));
    EXPECT_EQ(run(shutdown_session(listed, &system_, kQuick)), ReapOutcome::StalePidfileRaced);
    EXPECT_TRUE(has_pidfile("raced"));

    // A live process whose image cannot be read may be a daemon: its pid file is never deleted.
    system_.add_process(4004, "");
    seed_session(root_ / "hidden", 4004, socket("hidden"));
    // An empty image reads as not alive, yet the stop reports a race rather than deleting the pid
    // file.
    EXPECT_FALSE(entry("hidden").alive);
    EXPECT_EQ(stop("hidden"), ReapOutcome::StalePidfileRaced);
    EXPECT_TRUE(has_pidfile("hidden"));

    // A live pid that now runs another program: stale, and nothing is killed.
    system_.add_process(4005, "/usr/bin/sleep");
    seed_session(root_ / "reused", 4005, socket("reused"));
    EXPECT_EQ(stop("reused"), ReapOutcome::StalePidfileRemoved);
    EXPECT_TRUE(system_.killed_pids().empty());
}

TEST_F(SessionTest, StopOutcomesOfLiveSessions) {
    auto& healthy = serve("healthy", 5001, FakeMode::Healthy);
    auto& stays = serve("stays", 5002, FakeMode::AckButStays);
    auto& wedged = serve("wedged", 5003, FakeMode::Wedged);
    // A kill of the wedged pid closes its fake endpoint. The hook runs after the pid is erased and
    // outside the table's lock.
    system_.on_kill = [&](std::uint32_t) { wedged.close(); };

    EXPECT_EQ(stop("healthy"), ReapOutcome::ReapedGraceful);
    // The healthy fake removes its own pid file and ends its process when the shutdown arrives.
    EXPECT_EQ(healthy.shutdown_requests(), 1);
    EXPECT_EQ(stop("stays"), ReapOutcome::AckButStillReachable);
    EXPECT_TRUE(system_.pid_alive(5002));
    EXPECT_TRUE(system_.killed_pids().empty());
    (void)stays;

    // The wedged fake answers the shutdown with a health reply, so the stop escalates to a kill.
    // The pid file is removed by the stop, since this mode never removes it.
    EXPECT_EQ(stop("wedged"), ReapOutcome::ReapedForceKill);
    EXPECT_EQ(system_.killed_pids(), std::vector<std::uint32_t>{5003});
    EXPECT_FALSE(has_pidfile("wedged"));
}

TEST_F(SessionTest, AWedgedProcessThatIsNoDaemonOfOursIsNeverKilled) {
    // Alive when listed, then the pid runs something else; and a daemon image of another uid.
    serve("recycled", 5101, FakeMode::Wedged);
    // Listed while pid 5101 runs the daemon image, then registered again under another image
    // before the stop.
    auto listed = entry("recycled");
    system_.add_process(5101, "/usr/bin/python3");
    EXPECT_EQ(run(shutdown_session(listed, &system_, kQuick)), ReapOutcome::RefusedNonDaemon);

    serve("foreign", 5102, FakeMode::Wedged, 0, std::string(kDaemonImage));
    // Same image, but owned by a uid other than the fake system's own.
    system_.add_process(5102, std::string(kDaemonImage), system_.uid + 1);
    EXPECT_EQ(stop("foreign"), ReapOutcome::RefusedNonDaemon);
    EXPECT_TRUE(system_.killed_pids().empty());
    EXPECT_TRUE(has_pidfile("recycled"));
    EXPECT_TRUE(has_pidfile("foreign"));
}

// Gone is judged by the process: a released endpoint alone is no reap. A daemon whose endpoint cannot
// be reached but runs is never killed, nor is one that acknowledged and goes on draining.
TEST_F(SessionTest, AReleasedEndpointWithTheProcessStillRunningIsNoReapAndNeverAKill) {
    // Closes its endpoint on the request without an answer and lingers.
    serve("silent", 5201, FakeMode::CloseSilently);
    // The endpoint closes without an answer, but the process is still in the table.
    EXPECT_EQ(stop("silent"), ReapOutcome::AliveButUnreachable);
    EXPECT_TRUE(system_.pid_alive(5201));

    // Nothing serves and the process has ended: it went, but not by this request.
    system_.add_process(5202, std::string(kDaemonImage));
    seed_session(root_ / "gone", 5202, socket("gone"));
    auto listed = entry("gone");
    system_.end_process(5202);
    // No daemon ever served this socket, and the process ended after listing.
    EXPECT_EQ(run(shutdown_session(listed, &system_, kQuick)), ReapOutcome::ExitedUnacknowledged);

    // Nothing serves, and the process is still there (its socket file removed, or a daemon draining
    // after another client's shutdown): reported, not killed.
    system_.add_process(5203, std::string(kDaemonImage));
    seed_session(root_ / "unreachable", 5203, socket("unreachable"));
    EXPECT_EQ(stop("unreachable"), ReapOutcome::AliveButUnreachable);
    EXPECT_TRUE(has_pidfile("unreachable"));

    // Acknowledged and released, but still running once its drain window has passed.
    serve("lingers", 5204, FakeMode::AckAndLinger);
    // pid 5204 acknowledged and released its endpoint, but it outlives the drain window.
    EXPECT_EQ(stop("lingers"), ReapOutcome::AckButStillRunning);
    EXPECT_TRUE(system_.pid_alive(5204));
    EXPECT_TRUE(system_.killed_pids().empty());
}

TEST(ShutdownAck, WhatCountsAsAnAcknowledgement) {
    const struct {
        std::string_view payload;
        bool ack;
    } cases[] = {
        {R"({"correlation_id":0,"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":true}}})",
         true},
        {R"({"result":{"response":{"draining":false,"method":"shutdown_ack","x":1},"kind":"ok"}})", true},
        {"{\"result\":{\"kind\":\"ok\",\"response\":{\"method\":\"shutdown_ack\",\"draining\":true}}} \t\r\n",
         true},
        {R"({"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":true}}}x)", false},
        {R"({"result":{"kind":"ok","response":{"method":"shutdown_ack","draining":"yes"}}})", false},
        {R"({"result":{"kind":"ok","response":{"method":"shutdown_ack"}}})", false},
        {R"({"result":{"kind":"ok","response":{"method":"health","uptime_secs":1}}})", false},
        {R"({"result":{"kind":"err","error":{"code":"internal","message":"m"}}})", false},
        {R"([{"result":{"kind":"ok"}}])", false},
        {"", false},
    };
    // Accepted: extra keys, any key order, no correlation_id, draining false and trailing
    // whitespace. Rejected: trailing text, a non-boolean or missing draining, another method, an
    // error result, an array and an empty payload.
    for (const auto& c : cases) EXPECT_EQ(is_shutdown_ack(c.payload), c.ack) << c.payload;
}

TEST_F(SessionTest, ListShowsStaleSessionsFirstAndProbesOnlyLiveDaemons) {
    serve("default", 6001, FakeMode::Healthy, 42);
    serve("legacy-daemon-with-a-long-token", 6002, FakeMode::Legacy);
    auto& not_ours = serve("other", 6003, FakeMode::Healthy, 1, "/usr/bin/sleep");
    seed_session(root_ / "dead", 6004, socket("dead"));
    // The closed endpoint leaves a live process that cannot be probed.
    serve("sockless", 6005, FakeMode::Healthy).close();
    // A directory without a pid file adds no row.
    std::filesystem::create_directories(root_ / "logs");
    env_.set("CW_SESSION", "other");  // changes nothing: the listing is of the data root

    std::ostringstream out;
    ASSERT_EQ(cmd_session_list(out, system_), 0);
    std::istringstream lines(out.str());
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 6u) << out.str();
    EXPECT_EQ(rows[0], "SESSION                   PID STATE          IDLE   ENDPOINT");
    // Stale rows (directory order among themselves), then the probed ones (default first).
    std::set<std::string> stale{rows[1], rows[2]};
    // The process under /usr/bin/sleep lists as stale, just like the dead pid, with a dash for
    // idle.
    EXPECT_EQ(stale, (std::set<std::string>{
                         "dead                     6004 stale          -      " + socket("dead"),
                         "other                    6003 stale          -      " + socket("other")}));
    // Idle seconds get an s suffix. The legacy daemon reports none and shows a question mark.
    EXPECT_EQ(rows[3], "default                  6001 alive          42s    " + socket("default"));
    std::set<std::string> probed{rows[4], rows[5]};
    // The long token overflows the 24-wide SESSION column and pushes PID right.
    EXPECT_EQ(probed, (std::set<std::string>{
                          "legacy-daemon-with-a-long-token       6002 alive          ?      " +
                              socket("legacy-daemon-with-a-long-token"),
                          "sockless                 6005 unresponsive   -      " + socket("sockless")}));
    // The listing sent no shutdown to the process that is not a daemon.
    EXPECT_EQ(not_ours.shutdown_requests(), 0);
}

TEST(SessionTable, AnEmptyListIsTheHeaderAlone) {
    EXPECT_EQ(render_session_table({}), "SESSION                   PID STATE          IDLE   ENDPOINT\n");
    // substr(61) skips the 61-byte header. é counts as one character, so 23 pad spaces, the
    // separator and three pad spaces of the 4-wide PID column make 27 spaces.
    EXPECT_EQ(
        render_session_table({{"é", "7", "alive", "1s", "e"}}).substr(61),
        "é" + std::string(27, ' ') + "7 alive" + std::string(10, ' ') + "1s" + std::string(5, ' ') + "e\n");
}

class ReapTest : public SessionTest {
  protected:
    // Both streams are cleared first, so each check sees only this call's output.
    int reap(std::optional<std::string> token, bool all, bool idle, std::uint64_t idle_secs = 1800) {
        out_.str("");
        err_.str("");
        ReapContext context{&out_, &err_, &system_, kQuick};
        return session_reap(token, all, idle, idle_secs, context);
    }
    std::ostringstream out_;
    std::ostringstream err_;
};

TEST_F(ReapTest, ModesAreExclusiveAndATokenMustNameASession) {
    const std::string none = "cinderwick: session reap requires <TOKEN> or --all or --idle [SECS]\n";
    const std::string both = "cinderwick: session reap: <TOKEN>, --all, and --idle are mutually exclusive\n";
    const struct {
        std::optional<std::string> token;
        bool all;
        bool idle;
        std::string err;
    } cases[] = {{std::nullopt, false, false, none},
                 {"a", true, false, both},
                 {std::nullopt, true, true, both},
                 {"a", true, true, both}};
    // No mode, or more than one, is a usage error: exit code 2, the message on err and nothing on
    // out.
    for (const auto& c : cases) {
        EXPECT_EQ(reap(c.token, c.all, c.idle), 2);
        EXPECT_EQ(err_.str(), c.err);
        EXPECT_EQ(out_.str(), "");
    }
    serve("Alpha", 7001, FakeMode::Healthy);
    // Tokens match case-sensitively, so alpha does not name Alpha and Alpha's daemon is untouched.
    EXPECT_EQ(reap("alpha", false, false), 1);
    EXPECT_EQ(err_.str(), "cinderwick: session reap: no session alpha under " + root_.string() + "\n");
    EXPECT_TRUE(system_.pid_alive(7001));
    EXPECT_EQ(reap(std::nullopt, true, false), 0);  // --all over nothing but Alpha
    EXPECT_EQ(out_.str(), "Alpha: reaped (graceful shutdown)\n");
    // The healthy fake removed its pid file on shutdown, so this --all finds no sessions.
    EXPECT_EQ(reap(std::nullopt, true, false), 0);  // nothing left: nothing written
    EXPECT_EQ(out_.str() + err_.str(), "");
}

TEST_F(ReapTest, TokenAndAllModes) {
    serve("default", 7101, FakeMode::Healthy);
    seed_session(root_ / "dead", 7102, socket("dead"));
    serve("stays", 7103, FakeMode::AckButStays);
    EXPECT_EQ(reap("default", false, false), 0);
    EXPECT_EQ(out_.str(), "default: reaped (graceful shutdown)\n");

    // dead's stale file is reported on out and stays fails on err, so the exit code is 1.
    EXPECT_EQ(reap(std::nullopt, true, false), 1);
    EXPECT_EQ(err_.str(), "stays: shutdown ACK received but endpoint still reachable; not escalating\n");
    EXPECT_EQ(out_.str(), "dead: stale pidfile removed\n");
}

TEST_F(ReapTest, LinesThatNameTheDaemonsPid) {
    system_.add_process(7301, std::string(kDaemonImage));
    seed_session(root_ / "unreachable", 7301, socket("unreachable"));
    // Alive but unreachable goes to err and fails the reap.
    EXPECT_EQ(reap("unreachable", false, false), 1);
    EXPECT_EQ(err_.str(), "unreachable: daemon pid 7301 is alive but could not be reached; not escalating\n");
    EXPECT_EQ(out_.str(), "");

    serve("lingers", 7302, FakeMode::AckAndLinger);
    EXPECT_EQ(reap("lingers", false, false), 1);
    EXPECT_EQ(err_.str(),
              "lingers: shutdown ACK received but daemon pid 7302 is still running after its drain window; "
              "not escalating\n");

    system_.add_process(7303, std::string(kDaemonImage));
    seed_session(root_ / "exited", 7303, socket("exited"));
    auto listed = entry("exited");
    system_.end_process(7303);
    ReapContext context{&out_, &err_, &system_, kQuick};
    out_.str("");
    err_.str("");
    // An exit without acknowledgement prints on out and leaves the context not failed.
    print_reap_outcome("exited", run(shutdown_session(listed, &system_, kQuick)), 7303, context);
    EXPECT_EQ(out_.str(), "exited: daemon pid 7303 exited without acknowledging the shutdown\n");
    EXPECT_FALSE(context.failed);
}

TEST_F(ReapTest, IdleModeStopsOnlyLiveDaemonsAtOrAboveTheThreshold) {
    serve("default", 7201, FakeMode::Healthy, 1800);
    serve("young", 7202, FakeMode::Healthy, 1799);
    serve("legacy", 7203, FakeMode::Legacy);
    serve("mute", 7204, FakeMode::Healthy).close();
    seed_session(root_ / "dead", 7205, socket("dead"));

    // Skips go to out and do not fail the reap. The stale dead session is left alone under --idle.
    EXPECT_EQ(reap(std::nullopt, false, true), 0);
    EXPECT_EQ(err_.str(), "");
    std::istringstream lines(out_.str());
    std::set<std::string> seen;
    std::string first;
    for (std::string line; std::getline(lines, line);) {
        if (first.empty()) first = line;
        seen.insert(line);
    }
    // default, exactly at 1800 seconds, meets the threshold and is handled first.
    EXPECT_EQ(first, "default: reaped (graceful shutdown)");
    EXPECT_EQ(seen, (std::set<std::string>{"default: reaped (graceful shutdown)",
                                           "young: idle 1799s < 1800s threshold, skipped",
                                           "legacy: idle unknown (legacy daemon), skipped under --idle",
                                           "mute: unresponsive, skipped under --idle"}));
    EXPECT_TRUE(has_pidfile("dead"));
    EXPECT_TRUE(system_.pid_alive(7202));

    // A threshold of 0 stops every live daemon that reports idle seconds; the legacy one stays.
    EXPECT_EQ(reap(std::nullopt, false, true, 0), 0);
    // young, at 1799 seconds, now meets the threshold.
    EXPECT_NE(out_.str().find("young: reaped (graceful shutdown)\n"), std::string::npos);
    EXPECT_TRUE(system_.pid_alive(7203));
}

}  // namespace
}  // namespace cw::cli
