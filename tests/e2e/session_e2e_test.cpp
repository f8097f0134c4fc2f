// The session commands and the doctor of the real `cinderwick` over real `cinderwickd` processes on a
// sandbox data root: the default session, seeded ones, a stale pid file, a pid of a live process that
// is no daemon, and a daemon wedged by SIGSTOP.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHeader = "SESSION                   PID STATE          IDLE   ENDPOINT\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// Whether `line` is `pattern` with every "<N>" in it standing for a decimal number.
bool matches(std::string_view line, std::string_view pattern) {
    while (!pattern.empty()) {
        if (pattern.starts_with("<N>")) {
            std::size_t digits = 0;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            if (digits == 0) return false;
            line.remove_prefix(digits);
            pattern.remove_prefix(3);
        } else {
            if (line.empty() || line.front() != pattern.front()) return false;
            line.remove_prefix(1);
            pattern.remove_prefix(1);
        }
    }
    return line.empty();
}

/// A data root with real daemons in it: the default session (the root itself) and seeded ones in
/// sub-directories, each on a socket path of its own.
class Sessions : public ::testing::Test {
  protected:
    fs::path root() const { return sandbox.data_dir(); }
    fs::path state_dir(const std::string& token) const {
        return token == "default" ? root() : root() / token;
    }
    std::string endpoint(const std::string& token) const {
        return token == "default" ? sandbox.socket() : (sandbox.root() / (token + ".sock")).string();
    }
    fs::path pidfile(const std::string& token) const { return state_dir(token) / "cinderwickd.pid"; }

    /// Starts the daemon of `token` and waits until its pid file names it.
    Daemon& start(const std::string& token) {
        std::vector<std::string> args;
        if (token != "default") args = {"--data-dir", state_dir(token).string()};
        args.push_back("start");
        auto& daemon = *daemons.emplace_back(std::make_unique<Daemon>(
            sandbox, args, std::map<std::string, std::string>{{"CW_SOCKET", endpoint(token)}}));
        EXPECT_TRUE(wait_for_health(endpoint(token))) << token;
        const std::string pid = "\"pid\": " + std::to_string(daemon.pid()) + ",";
        for (int i = 0; i < 1000 && read_text(pidfile(token)).find(pid) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(read_text(pidfile(token)).find(pid), std::string::npos) << read_text(pidfile(token));
        return daemon;
    }
    /// A pid file of our own making.
    void seed(const std::string& token, pid_t pid) {
        fs::create_directories(state_dir(token));
        std::ofstream(pidfile(token))
            << R"({"pid":)" << pid << R"(,"version":"0.1.0","endpoint":")" << endpoint(token) << R"("})";
    }
    /// A pid that no process has any more.
    pid_t dead_pid() {
        Process ended(sandbox, "/bin/true", {});
        const auto finished = ended.wait();
        EXPECT_TRUE(finished && finished->status == 0);
        return ended.pid();
    }
    Finished cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        return run_process(sandbox, CW_CLI_BINARY, std::move(args), env);
    }
    std::string row(const std::string& token, pid_t pid, const std::string& state, const std::string& idle) {
        std::string line = token;
        line.resize(std::max<std::size_t>(18, token.size()), ' ');
        std::string number = std::to_string(pid);
        line += " " + std::string(number.size() < 10 ? 10 - number.size() : 0, ' ') + number;
        std::string padded_state = state;
        padded_state.resize(14, ' ');
        std::string padded_idle = idle;
        if (padded_idle.size() < 6) padded_idle.resize(6, ' ');
        return line + " " + padded_state + " " + padded_idle + " " + endpoint(token);
    }

    /// The listing row of a live daemon, with whatever idle time it reports.
    ::testing::AssertionResult alive_row(const std::string& line, const std::string& token, pid_t pid) {
        constexpr std::size_t kIdleAt = 18 + 1 + 10 + 1 + 14 + 1;
        const std::string idle =
            line.substr(std::min(kIdleAt, line.size()), line.find(' ', kIdleAt) - kIdleAt);
        if (matches(idle, "<N>s") && line == row(token, pid, "alive", idle))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "row of " << token << ": " << line;
    }

    Sandbox sandbox;
    std::vector<std::unique_ptr<Daemon>> daemons;
};

TEST_F(Sessions, ListShowsRealDaemonsAfterStaleEntries) {
    EXPECT_EQ(cli({"session", "list"}).out, kHeader);  // no data root yet

    Daemon& main = start("default");
    Daemon& alpha = start("alpha");
    const pid_t gone = dead_pid();
    seed("stale", gone);
    Process sleeper(sandbox, "/bin/sleep", {"600"});
    seed("not-a-daemon", sleeper.pid());

    // CW_SESSION names no other listing: every session under the data root is shown.
    const Finished listed = cli({"session", "list"}, {{"CW_SESSION", "alpha"}});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    const auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 5u) << listed.out;
    EXPECT_EQ(lines[0] + "\n", kHeader);
    // Stale rows first, in directory order among themselves; then the default session, then alpha.
    EXPECT_EQ((std::set<std::string>{lines[1], lines[2]}),
              (std::set<std::string>{row("stale", gone, "stale", "-"),
                                     row("not-a-daemon", sleeper.pid(), "stale", "-")}))
        << listed.out;
    EXPECT_TRUE(alive_row(lines[3], "default", main.pid())) << lines[3];
    EXPECT_TRUE(alive_row(lines[4], "alpha", alpha.pid())) << lines[4];
    // The listing touched nothing.
    EXPECT_TRUE(fs::exists(pidfile("stale")));
    EXPECT_TRUE(fs::exists(pidfile("not-a-daemon")));
    EXPECT_TRUE(main.running());
    EXPECT_TRUE(alpha.running());
}

TEST_F(Sessions, StopByTokenIsAcknowledgedAndTheDaemonIsGone) {
    Daemon& main = start("default");
    Daemon& alpha = start("alpha");

    const Finished other = cli({"session", "reap", "Alpha"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "cinderwick: session reap: no session Alpha under " + root().string() + "\n");

    const Finished stopped = cli({"session", "reap", "alpha"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "alpha: reaped (graceful shutdown)\n");
    EXPECT_EQ(stopped.err, "");
    // Reaped means ended: the process has exited on its own, cleanly, and took its pid file along.
    const auto ended = alpha.wait(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0) << ended->err;
    EXPECT_FALSE(fs::exists(pidfile("alpha")));
    EXPECT_TRUE(main.running());

    const Finished listed = cli({"session", "list"});
    const auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 2u) << listed.out;
    EXPECT_TRUE(alive_row(lines[1], "default", main.pid()));

    EXPECT_EQ(cli({"session", "reap", "default"}).out, "default: reaped (graceful shutdown)\n");
    ASSERT_TRUE(main.wait(30s));
    EXPECT_FALSE(fs::exists(pidfile("default")));
}

TEST_F(Sessions, ReapAllStopsEveryDaemonAndCleansUpStalePidFiles) {
    Daemon& main = start("default");
    Daemon& alpha = start("alpha");
    Daemon& beta = start("beta");
    seed("stale", dead_pid());

    const Finished reaped = cli({"session", "reap", "--all"});
    EXPECT_EQ(reaped.status, 0) << reaped.err;
    EXPECT_EQ(reaped.err, "");
    const auto lines = lines_of(reaped.out);
    ASSERT_EQ(lines.size(), 4u) << reaped.out;
    EXPECT_EQ(lines[0], "default: reaped (graceful shutdown)");
    EXPECT_EQ((std::set<std::string>(lines.begin() + 1, lines.end())),
              (std::set<std::string>{"alpha: reaped (graceful shutdown)", "beta: reaped (graceful shutdown)",
                                     "stale: stale pidfile removed"}));
    for (Daemon* daemon : {&main, &alpha, &beta}) {
        const auto ended = daemon->wait(30s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, 0);
    }
    for (const char* token : {"default", "alpha", "beta", "stale"}) EXPECT_FALSE(fs::exists(pidfile(token)));

    const Finished again = cli({"session", "reap", "--all"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out + again.err, "");
}

TEST_F(Sessions, ReapByIdleThreshold) {
    Daemon& main = start("default");
    Daemon& alpha = start("alpha");
    seed("stale", dead_pid());

    // Nobody has been idle for an hour: both are skipped with their idle time; the stale one silently.
    const Finished young = cli({"session", "reap", "--idle", "--idle-secs", "3600"});
    EXPECT_EQ(young.status, 0);
    EXPECT_EQ(young.err, "");
    const auto lines = lines_of(young.out);
    ASSERT_EQ(lines.size(), 2u) << young.out;
    EXPECT_TRUE(matches(lines[0], ("default: idle <N>s < 3600s threshold, skipped"))) << lines[0];
    EXPECT_TRUE(matches(lines[1], ("alpha: idle <N>s < 3600s threshold, skipped"))) << lines[1];
    EXPECT_TRUE(main.running());
    EXPECT_TRUE(alpha.running());
    EXPECT_TRUE(fs::exists(pidfile("stale")));

    const Finished all = cli({"session", "reap", "--idle", "--idle-secs", "0"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "default: reaped (graceful shutdown)\nalpha: reaped (graceful shutdown)\n");
    ASSERT_TRUE(main.wait(30s));
    ASSERT_TRUE(alpha.wait(30s));
    EXPECT_FALSE(fs::exists(pidfile("alpha")));
    EXPECT_TRUE(fs::exists(pidfile("stale")));
}

// A daemon that has released its endpoint is shutting down and is never killed: the reap that asked
// it waits for its drain (here a running command holds it for seconds) and then reports it reaped; a
// reap that could not reach it (another client had asked) reports it alive with its pid.
TEST_F(Sessions, ADaemonDrainingAfterItReleasedItsEndpointIsNeverKilled) {
    for (const bool stopped_by_another : {true, false}) {
        SCOPED_TRACE(stopped_by_another ? "shut down by another client" : "shut down by the reap");
        const std::string token = stopped_by_another ? "draining" : "asked";
        Daemon& daemon = start(token);
        const std::string job = call(endpoint(token), "command_start_combed", R"({"argv":["sleep","30"]})");
        ASSERT_NE(job.find("\"job_id\""), std::string::npos) << job;
        if (stopped_by_another) {
            ASSERT_NE(call(endpoint(token), "shutdown").find("shutdown_ack"), std::string::npos);
        }

        const Finished reaped = cli({"session", "reap", token});
        if (stopped_by_another) {
            EXPECT_EQ(reaped.status, 1);
            EXPECT_EQ(reaped.out, "");
            EXPECT_EQ(reaped.err, token + ": daemon pid " + std::to_string(daemon.pid()) +
                                      " is alive but could not be reached; not escalating\n");
        } else {
            EXPECT_EQ(reaped.status, 0) << reaped.err;
            EXPECT_EQ(reaped.out, token + ": reaped (graceful shutdown)\n");
            EXPECT_EQ(reaped.err, "");
            EXPECT_FALSE(daemon.running()) << "reaped means ended";
        }
        const auto ended = daemon.wait(60s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, 0) << "drained and exited on its own";
        EXPECT_FALSE(fs::exists(pidfile(token)));
    }
}

// A live daemon whose endpoint cannot be reached (its socket file removed, a file in the way of its
// binding it again) was never asked to stop: it is reported alive with its pid, not reaped and not
// killed. Once it serves its path again, the reap asks it and it goes.
TEST_F(Sessions, ADaemonThatCannotBeReachedIsReportedAliveWithItsPidAndLeftRunning) {
    Daemon& daemon = start("lost");
    ASSERT_TRUE(fs::remove(endpoint("lost")));
    std::ofstream(endpoint("lost")) << "in the way\n";

    const Finished reaped = cli({"session", "reap", "lost"});
    EXPECT_EQ(reaped.status, 1);
    EXPECT_EQ(reaped.out, "");
    EXPECT_EQ(reaped.err, "lost: daemon pid " + std::to_string(daemon.pid()) +
                              " is alive but could not be reached; not escalating\n");
    EXPECT_TRUE(daemon.running());
    EXPECT_TRUE(fs::exists(pidfile("lost")));

    ASSERT_TRUE(fs::remove(endpoint("lost")));
    ASSERT_TRUE(wait_for_health(endpoint("lost")));
    const Finished again = cli({"session", "reap", "lost"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "lost: reaped (graceful shutdown)\n");
    EXPECT_FALSE(daemon.running()) << "reaped means ended";
    const auto ended = daemon.wait(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 0);
}

TEST_F(Sessions, AWedgedDaemonIsKilled) {
    Daemon& main = start("default");
    Daemon& wedged = start("wedged");
    ASSERT_TRUE(wedged.stop());

    const Finished listed = cli({"session", "list"});
    const auto lines = lines_of(listed.out);
    ASSERT_EQ(lines.size(), 3u) << listed.out;
    EXPECT_EQ(lines[2], row("wedged", wedged.pid(), "unresponsive", "-"));

    const Finished stopped = cli({"session", "reap", "wedged"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "wedged: reaped (force-kill; daemon was wedged)\n");
    EXPECT_EQ(stopped.err, "");
    const auto ended = wedged.wait(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(pidfile("wedged")));
    EXPECT_TRUE(main.running());
}

TEST(Doctor, TheRepositoryAndOutsideIt) {
    Sandbox sandbox;
    const auto doctor_in = [&](const fs::path& directory) {
        return run_process(sandbox, "/bin/sh",
                           {"-c", "cd \"$0\" && exec \"$1\" doctor", directory.string(), CW_CLI_BINARY});
    };
    const std::string readiness =
        "\ncinderwick setup readiness:\n  [ok     ] daemon up-to-date\n  [ok     ] cleanup rule pack "
        "available\n";
    const std::string repository =
        "cinderwickd doctor:\n"
        "  [ok     ] C++ toolchain present\n"
        "  [ok     ] LICENSE present\n"
        "  [ok     ] SECURITY.md present\n"
        "  [ok     ] POLICY.md present\n"
        "  [ok     ] PRIVILEGE_MODEL.md present\n"
        "  [ok     ] rule packs present (src/store/rules)\n" +
        readiness;
    for (const fs::path& directory : {fs::path(CW_SOURCE_DIR), fs::path(CW_SOURCE_DIR) / "src" / "cli"}) {
        const Finished run = doctor_in(directory);
        EXPECT_EQ(run.status, 0) << directory;
        EXPECT_EQ(run.out, repository) << directory;
        EXPECT_EQ(run.err, "");
    }
    const Finished outside = doctor_in(sandbox.root());
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.out,
              "cinderwickd doctor:\n"
              "  [ok     ] C++ toolchain present\n"
              "  [ok     ] installed package mode (repo docs not applicable)\n"
              "  [ok     ] cinderwick version reported\n" +
                  readiness);
}

// The doctor's sudo probe passes the session into WSL through WSLENV, and without a session leaves
// WSLENV out of the child's environment (it is removed, not set empty; nothing of the caller's leaks).
TEST(Doctor, TheSudoProbeGetsWslenvOnlyForASession) {
    Sandbox sandbox;
    const fs::path bin = sandbox.root() / "bin";
    fs::create_directories(bin);
    const fs::path seen = sandbox.root() / "seen";
    std::ofstream(bin / "wsl.exe") << "#!/bin/sh\nif [ \"$1\" = -l ]; then echo Debian; exit 0; fi\n"
                                   << "echo \"${WSLENV-unset}\" > '" << seen.string() << "'\necho OK\n";
    fs::permissions(bin / "wsl.exe", fs::perms::owner_all);
    const std::string path = bin.string() + ":/usr/bin:/bin";
    const struct {
        std::string session;
        std::string wslenv;
    } cases[] = {{kUnset, "unset\n"}, {"", "unset\n"}, {"tok", "CW_SESSION/u\n"}};
    for (const auto& c : cases) {
        fs::remove(seen);
        const Finished run = run_process(sandbox, CW_CLI_BINARY, {"doctor"},
                                         {{"PATH", path}, {"WSLENV", "LEAK/p"}, {"CW_SESSION", c.session}});
        EXPECT_NE(run.out.find("[ok     ] WSL sudo cleanup grant (sudoers)"), std::string::npos) << run.out;
        EXPECT_EQ(read_text(seen), c.wslenv) << "CW_SESSION " << c.session;
    }
}

}  // namespace
}  // namespace cw::e2e
