/*
 * End-to-end tests that run the daemon binary in a sandbox and drive it over its Unix socket,
 * covering argument and environment parsing, configuration reading, command lifecycles, shutdown
 * and signal draining, idle self-reaping, single-instance locking, updates, durability through a
 * kill, socket rebinding and the connection cap. Most tests follow one order: build a Sandbox,
 * start a Daemon, wait for a health answer, send requests, then send shutdown and wait for the
 * process to exit. The durability tests kill the daemon with SIGKILL and then open its SQLite
 * database directly to count audit rows. The helpers connect_client, send_frame and read_reply
 * speak the 4-byte big-endian length-prefixed framing by hand, so one test can hold hundreds of
 * connections open at once.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

/// The pid file once it exists (it follows the first health answer closely, not at once).
std::string pidfile_text(const Sandbox& sandbox) {
    // The pid file sits directly in the data directory under a fixed name.
    const auto path = std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid";
    // Polls at most 200 times, 25 ms apart (about 5 s); if the file still does not exist, it is
    // read anyway and the caller gets whatever read_text gives for it.
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(25ms);
    return read_text(path);
}

/// Starts a command, waits for its exit and returns the bucket's events text.
std::string run_command_to_exit(const std::string& socket, const std::string& argv_json,
                                std::string* status = nullptr, const std::string& rules_json = "[]") {
    // `rules_json` is spliced into the params as raw JSON text; the default "[]" starts the
    // command with no rules.
    const std::string started =
        call(socket, "command_start_combed", R"({"argv":)" + argv_json + R"(,"rules":)" + rules_json + "}");
    // Both ids are taken by fixed patterns: the prefix and then exactly 32 lowercase hex digits.
    const std::string job = capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re");
    const std::string bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    // EXPECT rather than ASSERT: a refused start is reported, but the polling below still runs
    // with an empty job id.
    EXPECT_FALSE(job.empty()) << started;
    std::string last;
    // At most 600 polls, 50 ms apart (about 30 s). The job counts as ended once its status has an
    // exit_code key whose value is not null; if time runs out, `last` is simply the final status
    // seen.
    for (int i = 0; i < 600; ++i) {
        last = call(socket, "command_status", R"({"job_id":")" + job + R"("})");
        if (last.find(R"("exit_code":null)") == std::string::npos &&
            last.find("exit_code") != std::string::npos)
            break;
        std::this_thread::sleep_for(50ms);
    }
    // The caller may pass null when it only wants the events.
    if (status) *status = last;
    // Cursor 0 returns the bucket's events from its first one.
    return call(socket, "bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})");
}

// One run of the binary that ends by itself: the arguments, the variables added to its
// environment, the expected exit status and what its output must hold.
struct PrintCase {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out_has;  ///< empty: nothing to look for
    std::string err;      ///< the whole standard error
};

// Each case runs the binary once and compares its exit status, looks for a fragment of its
// standard output and, except for usage errors, compares the whole of its standard error.
TEST(DaemonEntry, ArgvAndEnvironment) {
    Sandbox sandbox;
    const std::string d = (sandbox.root() / "elsewhere").string();
    // The tail of every rejection of CW_IDLE_TTL_SECS: the value is ignored and the default of
    // 1800 is kept.
    const std::string keep = " (keeping idle_ttl_secs=1800)\n";
    // Letters, a leading space, a sign of minus and 2^64 (one past the largest u64) are all
    // rejected with a warning and the default is kept. "+90" and "0" are taken, and an empty value
    // reads as unset with no warning. An empty CW_SOCKET leaves out the socket_path line, so
    // runtime_mode follows data_dir directly. The missing config file fails with status 1, and its
    // standard error holds only the load error: no warning about the bad TTL comes before it.
    const PrintCase cases[] = {
        {{"print-config"}, {}, 0, "idle_ttl_secs = 1800\n", ""},
        {{"print-config"},
         {{"CW_IDLE_TTL_SECS", "abc"}},
         0,
         "idle_ttl_secs = 1800\n",
         "cinderwickd: ignoring invalid CW_IDLE_TTL_SECS=abc: invalid digit found in string" + keep},
        {{"print-config"},
         {{"CW_IDLE_TTL_SECS", " 90"}},
         0,
         "idle_ttl_secs = 1800\n",
         "cinderwickd: ignoring invalid CW_IDLE_TTL_SECS= 90: invalid digit found in string" + keep},
        {{"print-config"},
         {{"CW_IDLE_TTL_SECS", "-5"}},
         0,
         "",
         "cinderwickd: ignoring invalid CW_IDLE_TTL_SECS=-5: invalid digit found in string" + keep},
        {{"print-config"},
         {{"CW_IDLE_TTL_SECS", "18446744073709551616"}},
         0,
         "",
         "cinderwickd: ignoring invalid CW_IDLE_TTL_SECS=18446744073709551616: number too large to fit in "
         "target "
         "type" +
             keep},
        {{"print-config"}, {{"CW_IDLE_TTL_SECS", "+90"}}, 0, "idle_ttl_secs = 90\n", ""},
        {{"print-config"}, {{"CW_IDLE_TTL_SECS", "0"}}, 0, "idle_ttl_secs = 0\n", ""},
        {{"print-config"}, {{"CW_IDLE_TTL_SECS", ""}}, 0, "idle_ttl_secs = 1800\n", ""},
        {{"print-config"},
         {{"CW_SOCKET", "/run/x.sock"}},
         0,
         "data_dir = \"" + sandbox.data_dir() + "\"\nsocket_path = \"/run/x.sock\"\n",
         ""},
        {{"print-config"},
         {{"CW_SOCKET", ""}},
         0,
         "[daemon]\ndata_dir = \"" + sandbox.data_dir() + "\"\nruntime_mode",
         ""},
        {{"--data-dir", d, "print-config"}, {}, 0, "data_dir = \"" + d + "\"\n", ""},
        {{"print-config", "--data-dir", d}, {}, 0, "data_dir = \"" + d + "\"\n", ""},
        {{"--config", (sandbox.root() / "none.toml").string(), "print-config"},
         {{"CW_IDLE_TTL_SECS", "abc"}},
         1,
         "",
         "cinderwickd: config load error: config IO error at '" + (sandbox.root() / "none.toml").string() +
             "': No such file or directory (os error 2)\n"},
        {{"--version"}, {}, 0, "cinderwickd 0.1.46\n", ""},
        {{"start", "--mode", "self-check"}, {}, 2, "", ""},
        {{"update", "--force=yes"}, {}, 2, "", ""},
    };
    // Every case shares the same sandbox; the runs do not start a server, so none of them affects
    // the next.
    for (const auto& c : cases) {
        const Finished done = run_daemon(sandbox, c.args, c.env);
        // The label is the first argument plus the first variable's value, so a failure shows
        // which case it came from.
        const std::string label = c.args.front() + " " + (c.env.empty() ? "" : c.env.begin()->second);
        EXPECT_EQ(done.status, c.status) << label << "\n" << done.err;
        if (!c.out_has.empty()) {
            EXPECT_NE(done.out.find(c.out_has), std::string::npos) << label << "\n" << done.out;
        }
        // Status 2 is a usage error; its text is not pinned, only the status.
        if (c.status != 2) {
            EXPECT_EQ(done.err, c.err) << label;
        }
    }
}

// The configuration file is TOML 1.1: the \e and \xHH escapes, an inline table over several lines with
// a trailing comma, and a time without seconds each read (one at a time, then all together).
TEST(DaemonEntry, TheConfigurationFileIsTomlOneDotOne) {
    // Each case is a whole configuration file that must load with status 0 and print the fragment
    // shown.
    Sandbox sandbox;
    const std::string head = "[daemon]\ndata_dir = \"" + sandbox.data_dir() + "\"\n";
    const struct {
        std::string file;
        std::string out_has;
    } cases[] = {
        {"limits = { file_window_bytes = 100,\n  bucket_read_limit = 50,\n}\n" + head +
             "[policy]\nprofile = \"developer_local\"\n",
         "[limits]\nfile_window_bytes = 100\nbucket_read_limit = 50\n"},
        {head + "[policy]\nprofile = \"developer_local\"\nprofile_version = \"v\\x41\\e\"\n",
         "profile_version = \"vA\\u001B\"\n"},
        {head + "stamp = 07:30\n[policy]\nprofile = \"developer_local\"\n",
         "[policy]\nprofile = \"developer_local\"\n"},
    };
    // Each case overwrites the same c.toml before the daemon reads it.
    for (const auto& c : cases) {
        const auto path = sandbox.root() / "c.toml";
        std::ofstream(path) << c.file;
        const Finished done = run_daemon(sandbox, {"--config", path.string(), "print-config"});
        EXPECT_EQ(done.status, 0) << c.file << "\n" << done.err;
        EXPECT_NE(done.out.find(c.out_has), std::string::npos) << done.out;
    }
}

// The WSL route's user-name child gets WSLENV only for a session: without one the variable is removed
// from its environment, so none that the daemon inherited leaks into WSL.
TEST(DaemonServe, TheWslRouteChildGetsWslenvOnlyForASession) {
    // A shell script named wsl.exe, placed first on the daemon's PATH, stands in for the WSL
    // launcher.
    Sandbox sandbox;
    const std::filesystem::path bin = sandbox.root() / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path seen = sandbox.root() / "seen";
    // It writes the WSLENV it was given (or the word unset) to `seen`, then prints a user name for
    // the daemon to read.
    std::ofstream(bin / "wsl.exe") << "#!/bin/sh\necho \"${WSLENV-unset}\" > '" << seen.string()
                                   << "'\necho someone\n";
    std::filesystem::permissions(bin / "wsl.exe", std::filesystem::perms::owner_all);
    // Two rounds, each with a new daemon on the same sandbox: one with the kUnset value for
    // CW_SESSION, one with the token "tok".
    for (const std::string& session : {std::string(kUnset), std::string("tok")}) {
        std::filesystem::remove(seen);
        // Every round's daemon inherits WSLENV=LEAK/p, so a leak would show up in `seen`.
        Daemon daemon(
            sandbox, {"start"},
            {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"WSLENV", "LEAK/p"}, {"CW_SESSION", session}});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        const std::string refused =
            call(sandbox.socket(), "command_start_combed",
                 R"({"environment":{"kind":"wsl_distro","distro":"Ubuntu"},"argv":["true"]})");
        // No runner socket exists for the distro, so the start is refused after the user-name
        // child has run.
        EXPECT_NE(refused.find("runner bootstrap failed: runner socket not found for distro 'Ubuntu'"),
                  std::string::npos)
            << refused;
        // Without a session the child sees no WSLENV at all; with one it sees only CW_SESSION/u,
        // so the inherited LEAK/p is replaced rather than added to.
        EXPECT_EQ(read_text(seen), session == kUnset ? "unset\n" : "CW_SESSION/u\n");
        (void)call(sandbox.socket(), "shutdown");
        // The second round reuses the same socket path, so the first daemon must have exited
        // before that round starts.
        ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
    }
}

// A program that cannot be found is refused with the operating system's own text, in the reply and in
// the audit row of the failed start.
TEST(DaemonServe, AMissingProgramIsRefusedWithTheOsErrorText) {
    // A fresh daemon, so the only command_start rows in the audit are the two failures below.
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string text = "No such file or directory (os error 2)";
    // One bare name, looked up on PATH, and one absolute path that does not exist; both must fail
    // with errno 2's text.
    for (const std::string& program :
         {std::string("cw-no-such-program"), (sandbox.root() / "missing").string()}) {
        const std::string refused =
            call(sandbox.socket(), "command_start_combed", R"({"argv":[")" + program + R"("]})");
        EXPECT_NE(refused.find(R"("message":"process spawn error: )" + text + "\""), std::string::npos)
            << refused;
    }
    // Filtering to command_start makes the count exact: two failed starts give exactly two rows
    // with the spawn-failed reason.
    const std::string audit =
        call(sandbox.socket(), "audit_since", R"({"cursor":0,"action_filter":"command_start"})");
    EXPECT_EQ(count_of(audit, R"("reason":"spawn failed: )" + text + "\""), 2u) << audit;
    (void)call(sandbox.socket(), "shutdown");
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
}

// `case_insensitive` of file_search and `follow_from_beginning` of file_watch_start are optional:
// absent or null, the search matches case as written and the watch starts at the end of the file.
TEST(DaemonServe, OptionalBooleansAbsentOrNullReadAsFalse) {
    // The search and the watch requests share one log file; its first line is in capitals, so the
    // lowercase query "error" matches it only when case is ignored.
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string file = (sandbox.root() / "watched.log").string();
    std::ofstream(file) << "ERROR old\n";
    const std::string path = R"({"path":")" + file + "\"";

    // Absent, null and false must all behave alike: no match. Only true gives the one match.
    const struct {
        std::string given;
        std::size_t matches;
    } searches[] = {{"", 0},
                    {R"(,"case_insensitive":null)", 0},
                    {R"(,"case_insensitive":false)", 0},
                    {R"(,"case_insensitive":true)", 1}};
    // Each search is traced by the extra params it sent.
    for (const auto& c : searches) {
        SCOPED_TRACE(c.given);
        const std::string found =
            call(sandbox.socket(), "file_search", path + R"(,"query":"error")" + c.given + "}");
        EXPECT_NE(found.find(R"("kind":"ok")"), std::string::npos) << found;
        EXPECT_EQ(count_of(found, R"("snippet")"), c.matches) << found;
    }

    // Each watch sees the line appended after its start; only the one that reads from the beginning
    // also sees the line that was there before.
    const std::string rule =
        R"(,"rules":[{"id":"e2e.err","version":1,"kind":"keyword","status":"active",)"
        R"("severity":"high","event_kind":"hit","keywords":["ERROR"],"summary_template":"${line}"}])";
    // Only the watch that sets follow_from_beginning to true is expected to see the line that was
    // there before it started.
    const struct {
        std::string given;
        bool sees_old;
    } watches[] = {{"", false},
                   {R"(,"follow_from_beginning":null)", false},
                   {R"(,"follow_from_beginning":false)", false},
                   {R"(,"follow_from_beginning":true)", true}};
    // One bucket per watch, kept in the order of `watches` so the loop below can pair them.
    std::vector<std::string> buckets;
    for (const auto& c : watches) {
        SCOPED_TRACE(c.given);
        const std::string started = call(sandbox.socket(), "file_watch_start", path + rule + c.given + "}");
        buckets.push_back(capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re"));
        EXPECT_FALSE(buckets.back().empty()) << started;
    }
    // A watch that starts at the end takes the size it first finds, some time after its start: lines
    // are appended until each watch has reported one.
    for (std::size_t i = 0; i < std::size(watches); ++i) {
        SCOPED_TRACE(watches[i].given);
        std::string page;
        for (int tries = 0; tries < 300 && page.find("ERROR new") == std::string::npos; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ofstream(file, std::ios::app) << "ERROR new\n";
            page = call(sandbox.socket(), "bucket_events_since",
                        R"({"bucket_id":")" + buckets[i] + R"(","cursor":0})");
        }
        EXPECT_NE(page.find("ERROR new"), std::string::npos) << page;
        // The old line must be present exactly when the case says the watch reads from the
        // beginning.
        EXPECT_EQ(page.find("ERROR old") != std::string::npos, watches[i].sees_old) << page;
    }
    (void)call(sandbox.socket(), "shutdown");
    ASSERT_TRUE(daemon.wait(std::chrono::seconds(30)));
}

// The self-check subcommand writes nothing to standard output; its report goes to standard error
// and must end with a summary of eight checks and no failures.
TEST(DaemonEntry, CheckWritesTheReportToStandardError) {
    Sandbox sandbox;
    const Finished done = run_daemon(sandbox, {"check"});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "");
    EXPECT_TRUE(done.err.starts_with("cinderwickd self-check:\n  [ok     ] store")) << done.err;
    EXPECT_TRUE(done.err.ends_with("  summary: 8 checks, 0 failures\n\n")) << done.err;
}

// The whole life of one command: start, a rule match on its standard error, its exit code, then a
// clean shutdown that removes the pid file and logs its steps in order.
TEST(DaemonServe, CommandRunToItsExitThenShutdown) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    EXPECT_NE(call(sandbox.socket(), "health").find("uptime_secs"), std::string::npos);
    // The pid file is JSON text that names the daemon's own pid.
    EXPECT_NE(pidfile_text(sandbox).find("\"pid\": " + std::to_string(daemon.pid())), std::string::npos)
        << pidfile_text(sandbox);

    std::string status;
    // The regex rule "it broke" must match the line the script writes to standard error, and the
    // script's exit code 3 must reach the job status.
    const std::string events = run_command_to_exit(
        sandbox.socket(),
        script_argv(sandbox, "build-step", "echo building; echo 'error: it broke' >&2; exit 3"), &status,
        R"([{"id":"inline-0","version":1,"kind":"regex","status":"active","severity":"high","event_kind":"match",)"
        R"("pattern":"it broke","captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
        R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]}])");
    EXPECT_NE(status.find("\"exit_code\":3"), std::string::npos) << status;
    EXPECT_NE(events.find("it broke"), std::string::npos) << events;

    // The shutdown reply reports that the daemon is draining.
    EXPECT_NE(call(sandbox.socket(), "shutdown").find("\"draining\":true"), std::string::npos);
    const auto done = daemon.wait();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    // A clean exit removes the pid file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid"));
    const std::string log = sandbox.log_text();
    // Each line must appear in the log at or after the position of the one before it.
    const char* in_order[] = {"  INFO cinderwickd self-check:",
                              "  INFO binding named pipe at ",
                              "  INFO IPC server bound (Unix socket). Send Ctrl-C to shut down.",
                              "  INFO idle self-reap enabled: idle_ttl_secs=1800 tick=60s",
                              "  INFO internal shutdown (Shutdown IPC), draining...",
                              "  INFO IPC server exited cleanly."};
    // Every search starts where the last match began, so two lines out of order fail the ASSERT.
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    // At the default log level no DEBUG line is written.
    EXPECT_EQ(log.find("DEBUG"), std::string::npos);
}

// Shutdown must end every running child: one on SIGTERM, and one that ignores SIGTERM and has to
// be killed.
TEST(DaemonServe, ShutdownEndsAndReapsRunningCommands) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // One command ends on SIGTERM; the other ignores it (its sleeps do not) and needs the SIGKILL.
    struct Command {
        std::string name;
        std::string body;
        pid_t pid = 0;
    };
    // `exec sleep 60` turns the shell into sleep, so the recorded pid is that of sleep, which dies
    // on SIGTERM. The second shell traps TERM and loops for ever.
    std::vector<Command> commands{{"long-step", "exec sleep 60"},
                                  {"stubborn-step", "trap '' TERM; while :; do sleep 1; done"}};
    for (auto& command : commands) {
        const auto pid_file = sandbox.root() / (command.name + ".pid");
        // Each script writes its pid ($$) to a .tmp file and renames it into place, so the test
        // never reads a file that is only partly written.
        const std::string started =
            call(sandbox.socket(), "command_start_combed",
                 R"({"argv":)" +
                     script_argv(sandbox, command.name,
                                 "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                                     ".tmp' '" + pid_file.string() + "'; " + command.body) +
                     "}");
        ASSERT_NE(started.find("job_id"), std::string::npos) << started;
        // Waits at most 2000 × 10 ms (20 s) for the pid file.
        for (int i = 0; i < 2000 && !std::filesystem::exists(pid_file); ++i)
            std::this_thread::sleep_for(10ms);
        std::ifstream in(pid_file);
        ASSERT_TRUE(in >> command.pid) << command.name;
        // Signal 0 checks only that the process exists and may be signalled; it sends nothing.
        ASSERT_EQ(::kill(command.pid, 0), 0) << command.name;
    }

    call(sandbox.socket(), "shutdown");
    const auto done = daemon.wait();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0) << done->err;
    // The daemon is gone; its children must be too (one left running would still answer signal 0).
    for (const auto& command : commands) {
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ::kill(command.pid, 0) != 0;
            if (!gone) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << command.name << " (" << command.pid << ") outlived the daemon";
        // A child left behind is killed here so that it does not outlive the test.
        if (!gone) ::kill(command.pid, SIGKILL);
    }
}

// Each signal gets its own sandbox and daemon. Both SIGINT and SIGTERM must log the same draining
// line (the one that names Ctrl-C), exit 0 and remove the pid file.
TEST(DaemonServe, InterruptAndTerminateBothDrain) {
    for (const int number : {SIGINT, SIGTERM}) {
        Sandbox sandbox;
        Daemon daemon(sandbox, {"start", "--mode", "ipc-server"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        daemon.signal(number);
        const auto done = daemon.wait();
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->status, 0) << number;
        EXPECT_NE(sandbox.log_text().find("OS shutdown signal (Ctrl-C) received, draining..."),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid"));
    }
}

// Two daemons in turn on one sandbox, and so one log, both with an idle TTL of 2 s.
TEST(DaemonServe, IdleReapButNotUnderARunningCommand) {
    Sandbox sandbox;
    {
        // With nothing to do, the first must reap itself and exit 0 within 30 s.
        Daemon daemon(sandbox, {"start"}, {{"CW_IDLE_TTL_SECS", "2"}});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        const auto done = daemon.wait(30s);
        ASSERT_TRUE(done.has_value()) << "not reaped";
        EXPECT_EQ(done->status, 0);
        EXPECT_NE(sandbox.log_text().find("triggering shutdown"), std::string::npos);
    }
    {
        Daemon daemon(sandbox, {"start"}, {{"CW_IDLE_TTL_SECS", "2"}});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        // The gated script loops until this file exists, so the command runs for as long as the
        // test wants.
        const auto gate = sandbox.root() / "gate";
        const std::string started = call(
            sandbox.socket(), "command_start_combed",
            R"({"argv":)" +
                script_argv(sandbox, "gated", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done") +
                "}");
        ASSERT_NE(started.find("job_id"), std::string::npos) << started;
        // Nobody but `health` (which is no activity) asks anything while the command runs. Once the
        // daemon's own clock is three idle periods past the start, an idle daemon would have been reaped.
        const auto uptime = [&] {
            const std::string seconds =
                capture(call(sandbox.socket(), "health"), R"re("uptime_secs":([0-9]+))re");
            return seconds.empty() ? -1 : std::stoll(seconds);
        };
        // Reaps are counted in the shared log, which already holds the first daemon's one.
        const auto reaps = [&] { return count_of(sandbox.log_text(), "triggering shutdown"); };
        const std::size_t reaped_before = reaps();  // the first daemon's, in the same log
        const long long from = uptime();
        ASSERT_GE(from, 0);
        // Waits, while the daemon runs, until its uptime is 6 s past the start: three 2 s idle
        // periods. The wait stops after at most 1200 × 50 ms (60 s).
        for (int i = 0; i < 1200 && daemon.running() && uptime() < from + 6; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(daemon.running()) << "reaped under a running command\n" << sandbox.log_text();
        EXPECT_GE(uptime(), from + 6);
        EXPECT_EQ(reaps(), reaped_before);
        // The command ends; now the daemon is idle and reaps itself.
        std::ofstream(gate) << "go";
        const auto done = daemon.wait(60s);
        ASSERT_TRUE(done.has_value()) << "not reaped after the command\n" << sandbox.log_text();
        EXPECT_EQ(done->status, 0);
        // Exactly one more reap: the second daemon's, after its command ended.
        EXPECT_EQ(reaps(), reaped_before + 1);
    }
}

// A second start on the same socket and data directory exits 0, leaves the pid file as the first
// wrote it and leaves the first serving.
TEST(DaemonServe, SecondDaemonOnTheSameEndpointLeavesTheFirst) {
    Sandbox sandbox;
    Daemon first(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string record = pidfile_text(sandbox);
    const Finished second = run_daemon(sandbox, {"start"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(pidfile_text(sandbox), record);
    EXPECT_TRUE(first.running());
    EXPECT_NE(call(sandbox.socket(), "health").find("uptime_secs"), std::string::npos);
    // The second daemon's one record, whole: UTC time to the microsecond, the level, the first's pid.
    const std::string contended = " INFO bring-up lock contended and a live daemon (pid " +
                                  std::to_string(first.pid()) + ") already serves " + sandbox.socket() +
                                  "; exiting without rebinding to avoid orphaning it";
    // 28 characters: "YYYY-MM-DDTHH:MM:SS" (19), a dot and six digits (7), Z (1) and a space (1).
    const RE2 stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
    std::istringstream log(sandbox.log_text());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if (line.find("bring-up lock") != std::string::npos) lines.push_back(line);
    // The first daemon writes no bring-up-lock line, so exactly one such line means the second
    // wrote exactly one.
    ASSERT_EQ(lines.size(), 1u) << sandbox.log_text();
    // The line must be exactly a timestamp followed by the fixed text: no other prefix, no other
    // suffix.
    EXPECT_TRUE(lines[0].size() == 28 + contended.size() && lines[0].ends_with(contended) &&
                RE2::FullMatch(lines[0].substr(0, 28), stamp))
        << lines[0];
    call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(first.wait().has_value());
}

// One daemon serves a data directory, whatever endpoint a second one is given and however its path is
// spelled to it: the second ends non-zero naming the first (pid and endpoint) and leaves the first's
// pid file, log and database as they were. A daemon of another data directory serves beside it.
TEST(DaemonServe, ASecondDaemonOnTheSameDataDirectoryEndsWhateverItsEndpoint) {
    // A second daemon is refused by its data directory, not by its endpoint: each case gives it a
    // socket path of its own.
    Sandbox sandbox;
    Daemon first(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    // It answers before the last lines of its start are logged: the log is compared once they are in.
    const auto logged_by = std::chrono::steady_clock::now() + 30s;
    while (sandbox.log_text().find("idle self-reap enabled") == std::string::npos &&
           std::chrono::steady_clock::now() < logged_by)
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(sandbox.log_text().find("idle self-reap enabled"), std::string::npos) << sandbox.log_text();
    // alias points at the sandbox root, so alias/state names the sandbox's data directory by
    // another path; the third case relies on it resolving to the same directory.
    std::filesystem::create_directory_symlink(sandbox.root(), sandbox.root() / "alias");
    struct Case {
        const char* what;
        std::string data_dir;
        bool refused;
    };
    const Case cases[] = {
        {"another data directory", (sandbox.root() / "other").string(), false},
        {"the same data directory", sandbox.data_dir(), true},
        {"the same data directory through a link", (sandbox.root() / "alias" / "state").string(), true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a different socket, second-0.sock and so on, so the refusal cannot come
        // from a clash of endpoints.
        const std::string socket =
            (sandbox.root() / ("second-" + std::to_string(index++) + ".sock")).string();
        // Snapshots of the pid file and the log, compared after each case to prove the second
        // daemon changed neither.
        const std::string record = pidfile_text(sandbox);
        const std::string log = sandbox.log_text();
        Daemon second(sandbox, {"--data-dir", c.data_dir, "start"}, {{"CW_SOCKET", socket}});
        if (c.refused) {
            const auto done = second.wait(30s);
            ASSERT_TRUE(done.has_value()) << "it serves beside the first";
            // Refusal is exit status 2, with one line of standard error that names the first
            // daemon's pid and socket.
            EXPECT_EQ(done->status, 2);
            EXPECT_EQ(done->err, "cinderwickd: runtime error: data directory '" + c.data_dir +
                                     "' is in use by the daemon pid " + std::to_string(first.pid()) +
                                     " serving " + sandbox.socket() +
                                     "; stop it, or give this daemon another data directory\n");
            // A refused daemon never creates its socket.
            EXPECT_FALSE(std::filesystem::exists(socket));
        } else {
            // The daemon of another data directory serves on its own socket and is shut down
            // through it.
            ASSERT_TRUE(wait_for_health(socket));
            call(socket, "shutdown");
            const auto done = second.wait();
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ(done->status, 0) << done->err;
        }
        EXPECT_EQ(pidfile_text(sandbox), record);
        EXPECT_EQ(sandbox.log_text(), log);
        EXPECT_TRUE(first.running());
    }
    // Only the first daemon's own start is in its database.
    const std::string audit =
        call(sandbox.socket(), "audit_since", R"({"cursor":0,"action_filter":"self_check"})");
    // Exactly one self_check row: the first daemon's own start. A refused daemon writes none into
    // this database.
    EXPECT_EQ(count_of(audit, R"("action":"self_check")"), 1u) << audit;
    call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(first.wait().has_value());
}

// The digits after "pid": in a pid-file record, or the capture's empty result when there are none.
std::string pid_in(const std::string& record) {
    return capture(record, R"re("pid": (\d+))re");
}

// The update subcommand starts a daemon when none runs, leaves one of the same version running,
// and replaces it when forced or when the recorded version is older; each outcome is read from the
// pid in the pid file.
TEST(DaemonUpdate, SameVersionOlderVersionAndForce) {
    Sandbox sandbox;
    // No daemon runs yet, so update starts one and reports it on standard output.
    const Finished started = run_daemon(sandbox, {"update"});
    ASSERT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "cinderwickd: daemon running\n");
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string first = pid_in(pidfile_text(sandbox));
    ASSERT_FALSE(first.empty());

    // Same version and no --force: the pid stays the same.
    const Finished same = run_daemon(sandbox, {"update"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(pid_in(pidfile_text(sandbox)), first);

    const Finished forced = run_daemon(sandbox, {"update", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string second = pid_in(pidfile_text(sandbox));
    EXPECT_NE(second, first);

    // An older recorded version is replaced.
    std::string record = pidfile_text(sandbox);
    // Rewrites the recorded version to an older one, then writes the record back, so the next
    // update treats the running daemon as outdated.
    RE2::GlobalReplace(&record, R"("version": "[^"]*")", R"("version": "0.1.0")");
    std::ofstream(std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid") << record;
    const Finished older = run_daemon(sandbox, {"update"});
    EXPECT_EQ(older.status, 0) << older.err;
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string third = pid_in(pidfile_text(sandbox));
    EXPECT_NE(third, second);
    call(sandbox.socket(), "shutdown");
    // These daemons were started by update, not as Daemon objects, so the test polls until health
    // stops answering: at most 200 × 50 ms (10 s), each probe given no wait.
    for (int i = 0; i < 200 && wait_for_health(sandbox.socket(), 0s); ++i) std::this_thread::sleep_for(50ms);
}

// Kills the daemon with SIGKILL while four commands write, restarts it and shuts it down cleanly,
// then checks that the database is whole and that every acknowledged start has its row.
TEST(DaemonCrash, KilledWhileCommandsWriteThenRestartFindsTheStoreWhole) {
    Sandbox sandbox;
    std::vector<std::string> acknowledged;
    {
        Daemon daemon(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        // Each writer prints 2000 lines, enough that it is still writing when the kill comes.
        const std::string writer = script_argv(
            sandbox, "writer", "i=0; while [ $i -lt 2000 ]; do echo error: line $i; i=$((i+1)); done");
        // Only starts that got a job id count as acknowledged; those are the ones whose rows must
        // survive.
        for (int i = 0; i < 4; ++i) {
            const std::string reply =
                call(sandbox.socket(), "command_start_combed", R"({"argv":)" + writer + "}");
            const std::string job = capture(reply, R"re("job_id":"(job_[0-9a-f]{32})")re");
            if (!job.empty()) acknowledged.push_back(job);
        }
        ASSERT_FALSE(acknowledged.empty());
        // Killed once every command has been heard writing.
        const auto writing = [&](const std::string& job) {
            const std::string status =
                call(sandbox.socket(), "command_status", R"({"job_id":")" + job + R"("})");
            const std::string frames = capture(status, R"re("frames_total":([0-9]+))re");
            return !frames.empty() && frames != "0";
        };
        // Each job gets at most 600 × 50 ms (30 s) to be heard.
        for (const auto& job : acknowledged) {
            bool heard = writing(job);
            for (int i = 0; i < 600 && !heard; ++i) {
                std::this_thread::sleep_for(50ms);
                heard = writing(job);
            }
            EXPECT_TRUE(heard) << job;
        }
        daemon.signal(SIGKILL);
        ASSERT_TRUE(daemon.wait().has_value());
    }
    // The restart and the clean shutdown come before the read-only open, so the file the test
    // reads is one the daemon opened again after the kill.
    Daemon again(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    call(sandbox.socket(), "shutdown");
    ASSERT_TRUE(again.wait().has_value());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((std::filesystem::path(sandbox.data_dir()) / "cinderwick.db").c_str(), &db,
                              SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    // One column of the first row as text; an empty string when the query fails to prepare or
    // yields no row.
    auto scalar = [db](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return value;
    };
    // SQLite's integrity check yields the single row "ok" for an undamaged file.
    EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
    // Exactly one command_start row per acknowledged job: none lost and none written twice.
    for (const auto& job : acknowledged) {
        EXPECT_EQ(scalar("SELECT count(*) FROM audit_records WHERE action = 'command_start' AND subject = '" +
                         job + "'"),
                  "1")
            << job;
    }
    sqlite3_close(db);
}

/// One scalar of `sql` on the database of a daemon that is no longer running (opened read-write, so
/// that what a killed daemon left in its write-ahead log is read too).
std::string db_scalar(const Sandbox& sandbox, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value = "(no database)";
    if (sqlite3_open_v2((std::filesystem::path(sandbox.data_dir()) / "cinderwick.db").c_str(), &db,
                        SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        value = "(no row)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    // sqlite3_open_v2 can return a handle even when it fails, and closing a null handle does
    // nothing, so the close runs on every path.
    sqlite3_close(db);
    return value;
}

// Once each command has ended, every append must have its audit row readable through the daemon,
// and a shutdown right after the last command's exit must lose none of that command's rows.
TEST(DaemonServe, EveryAppendOfCommandsIsAuditedAndAStopRightAfterTheirExitLosesNoRow) {
    // Two commands at once, each over many reads whose rows go to the store a read at a time: once they
    // are over, every append has its row, after its bucket's creation, readable through the daemon; and a
    // stop at once loses none of them.
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // A regex rule that matches every "error: it broke" line the writers print.
    const std::string rules =
        R"([{"id":"inline-0","version":1,"kind":"regex","status":"active","severity":"high","event_kind":"match",)"
        R"("pattern":"it broke","captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
        R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]}])";
    struct Job {
        std::string id;
        std::string bucket;
    };
    std::vector<Job> jobs;
    // Three writers of 1500 pairs of lines each (3000 lines), started one after the other so that
    // they run at once.
    for (int job = 0; job < 3; ++job) {
        const std::string started =
            call(sandbox.socket(), "command_start_combed",
                 R"({"argv":)" +
                     script_argv(sandbox, "writer-" + std::to_string(job),
                                 "i=0; while [ $i -lt 1500 ]; do echo \"error: it broke, $i\"; echo ok; "
                                 "i=$((i+1)); done") +
                     R"(,"rules":)" + rules + "}");
        jobs.push_back({capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re"),
                        capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re")});
        ASSERT_FALSE(jobs.back().bucket.empty()) << started;
    }
    // The appends of a command, once it is over: its bucket's last seq.
    const auto appends_of = [&](const Job& job) {
        for (int i = 0; i < 1200; ++i) {
            const std::string status =
                call(sandbox.socket(), "command_status", R"({"job_id":")" + job.id + R"("})");
            if (status.find(R"("exit_code":0)") != std::string::npos) break;
            std::this_thread::sleep_for(25ms);
        }
        const std::string summary =
            call(sandbox.socket(), "bucket_summary", R"({"bucket_id":")" + job.bucket + R"("})");
        return capture(summary, R"re("tail_seq":([0-9]+))re");
    };
    // Pages through bucket_append rows, at most 10000 per page, moving the cursor to the last
    // audit_id seen, and stops at an empty page. Ids must rise strictly across pages. The result
    // is the count whose subject is `bucket`, as text so that it can be compared with tail_seq.
    const auto rows_through_the_daemon = [&](const std::string& bucket) {
        std::size_t rows = 0;
        for (std::uint64_t cursor = 0;;) {
            const std::string page = call(sandbox.socket(), "audit_since",
                                          R"({"cursor":)" + std::to_string(cursor) +
                                              R"(,"action_filter":"bucket_append","limit":10000})");
            re2::StringPiece rest(page);
            std::uint64_t id = 0;
            std::string subject;
            std::size_t found = 0;
            // The non-greedy run of non-brace characters keeps each subject paired with the
            // audit_id of its own record.
            while (RE2::FindAndConsume(&rest, R"re("audit_id":([0-9]+),[^}]*?"subject":"([^"]*)")re", &id,
                                       &subject)) {
                EXPECT_GT(id, cursor);
                cursor = id;
                ++found;
                if (subject == bucket) ++rows;
            }
            if (found == 0) return std::to_string(rows);
        }
    };
    // Every job but the last is checked through the daemon while it still runs.
    for (std::size_t i = 0; i + 1 < jobs.size(); ++i) {
        const std::string appends = appends_of(jobs[i]);
        EXPECT_NE(appends, "0");
        EXPECT_EQ(rows_through_the_daemon(jobs[i].bucket), appends) << jobs[i].bucket;
    }
    // The last one's rows are only looked for in the file, after a stop as soon as it is over.
    const std::string last_appends = appends_of(jobs.back());
    EXPECT_NE(last_appends, "0");
    call(sandbox.socket(), "shutdown");
    ASSERT_TRUE(daemon.wait().has_value());
    for (const auto& job : jobs) {
        const std::string of_bucket = "FROM audit_records WHERE subject = '" + job.bucket + "' AND action = ";
        // The last job is told apart by its address, since its id may be empty.
        if (&job == &jobs.back()) {
            EXPECT_EQ(db_scalar(sandbox, "SELECT count(*) " + of_bucket + "'bucket_append'"), last_appends);
        }
        // The query gives 1 when the last bucket_create row of a bucket comes before its first
        // bucket_append row.
        EXPECT_EQ(db_scalar(sandbox, "SELECT (SELECT max(audit_id) " + of_bucket +
                                         "'bucket_create') < (SELECT min(audit_id) " + of_bucket +
                                         "'bucket_append')"),
                  "1")
            << job.bucket;
    }
}

// Six clients send requests without a pause until the daemon is killed; every request that got a
// positive reply must find its rows in the database afterwards.
TEST(DaemonCrash, EveryAcknowledgedRequestKeepsItsRowsThroughAKill) {
    Sandbox sandbox;
    std::mutex mutex;
    std::size_t statuses = 0;
    std::vector<std::string> jobs;
    {
        Daemon daemon(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        // Clients 0, 2 and 4 ask for policy_status; clients 1, 3 and 5 start `true`. Only replies
        // that acknowledge are counted.
        for (int c = 0; c < 6; ++c) {
            clients.emplace_back([&, c] {
                while (!stop.load()) {
                    if (c % 2 == 0) {
                        if (call(sandbox.socket(), "policy_status").find(R"("ok")") != std::string::npos) {
                            std::lock_guard lock(mutex);
                            ++statuses;
                        }
                        continue;
                    }
                    const std::string job =
                        capture(call(sandbox.socket(), "command_start_combed", R"({"argv":["true"]})"),
                                R"re("job_id":"(job_[0-9a-f]{32})")re");
                    if (job.empty()) continue;
                    std::lock_guard lock(mutex);
                    jobs.push_back(job);
                }
            });
        }
        // Killed in the middle of the traffic, once enough has been acknowledged.
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lock(mutex);
                if (statuses >= 300 && jobs.size() >= 60) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // The kill comes before the clients are told to stop, so requests are still in flight when
        // the daemon dies.
        daemon.signal(SIGKILL);
        ASSERT_TRUE(daemon.wait().has_value());
        stop.store(true);
        for (auto& client : clients) client.join();
    }
    // Counted after the join, so the numbers include replies that arrived while the kill was
    // taking effect.
    ASSERT_GE(statuses, 300u);
    ASSERT_GE(jobs.size(), 60u);
    // Each reply came after its rows were stored: the request's own row and the command's start row.
    EXPECT_GE(std::stoul(db_scalar(sandbox,
                                   "SELECT count(*) FROM audit_records WHERE action = "
                                   "'ipc_policy_status'")),
              statuses);
    EXPECT_GE(std::stoul(db_scalar(sandbox,
                                   "SELECT count(*) FROM audit_records WHERE action = "
                                   "'ipc_command_start_combed' AND decision = 'info'")),
              jobs.size());
    // Each acknowledged job must have exactly one command_start row.
    std::size_t missing = 0;
    for (const auto& job : jobs) {
        if (db_scalar(sandbox,
                      "SELECT count(*) FROM audit_records WHERE action = 'command_start' AND "
                      "subject = '" +
                          job + "'") != "1")
            ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << jobs.size() << " acknowledged starts";
}

/// A client connection to `socket`; -1 when the connect failed.
int connect_client(const std::string& socket) {
    // With SOCK_CLOEXEC, no command the test process starts inherits the descriptor.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds; the zeroed struct keeps the path
    // terminated, and a longer path is cut short.
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    // When socket() failed, connect is never tried and -1 is returned.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

/// Writes one request frame on `fd`; a failed write closes it and gives -1.
int send_frame(int fd, const std::string& payload) {
    // A -1 from connect_client passes straight through, so the calls can be chained.
    if (fd < 0) return -1;
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    // The length goes first, most significant byte first: 300 bytes becomes 00 00 01 2C.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (24 - 8 * i));
    frame += payload;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test. A short write counts as a failure.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A client connection with its request written and its reply not yet read; -1 on failure.
int send_request(const std::string& socket, const std::string& payload) {
    // The reply is left on the connection for read_reply.
    return send_frame(connect_client(socket), payload);
}

/// The reply payload on `fd` (which is closed), or why there was none.
std::string read_reply(int fd, std::chrono::milliseconds limit = 60s) {
    // The marker texts in parentheses cannot be mistaken for a JSON reply.
    if (fd < 0) return "(not sent)";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes;
    char chunk[4096];
    std::string outcome;
    for (;;) {
        // Once four bytes are buffered, the frame's length is known; the payload is returned once
        // it is all here, and any later bytes are dropped.
        if (bytes.size() >= 4) {
            const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[0])) << 24) |
                                    (std::uint32_t(std::uint8_t(bytes[1])) << 16) |
                                    (std::uint32_t(std::uint8_t(bytes[2])) << 8) | std::uint8_t(bytes[3]);
            if (bytes.size() >= 4 + n) {
                outcome = bytes.substr(4, n);
                break;
            }
        }
        // The time left is worked out again on every pass, so the whole read is bounded by
        // `limit`, not each poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // poll gives 0 on timeout and -1 on error; both end the read as no reply in time.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            outcome = "(no reply in time)";
            break;
        }
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            // A recv of 0 means the peer closed before the whole frame came.
            outcome = got == 0 ? "(closed unanswered)" : std::string("(") + std::strerror(errno) + ")";
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return outcome;
}

/// The sockets process `pid` holds open, by name ("socket:[inode]").
std::set<std::string> sockets_of(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code error;
    // The error_code overloads make a process that is gone give an empty set rather than an
    // exception.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code gone;  // a descriptor closed meanwhile
        const std::string target = std::filesystem::read_symlink(it->path(), gone).string();
        if (!gone && target.starts_with("socket:")) sockets.insert(target);
    }
    return sockets;
}

// A request frame's payload with a fixed correlation id; the params member is left out when
// `params` is empty.
std::string request_text(const std::string& method, const std::string& params = "") {
    return params.empty()
               ? R"({"correlation_id":3,"request":{"method":")" + method + R"("}})"
               : R"({"correlation_id":3,"request":{"method":")" + method + R"(","params":)" + params + "}}";
}

// 250 connections are held busy with long polls, then 30 more clients arrive at once. Every
// newcomer and every long poll must get an "ok" reply, none dropped.
TEST(DaemonServe, AtTheConnectionCapNewClientsWaitForASlotAndEveryRequestIsAnswered) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    // A finished bucket to wait on; `true` ends at once.
    const std::string bucket = capture(call(sandbox.socket(), "command_start_combed", R"({"argv":["true"]})"),
                                       R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    ASSERT_FALSE(bucket.empty());
    // 250 long polls past the bucket's tail: each holds its connection with a request running. The
    // newcomers come once the daemon has taken in every one of them (their requests sent, so none is idle).
    const std::string wait = request_text(
        "bucket_wait", R"({"bucket_id":")" + bucket + R"(","cursor":1000000,"timeout_ms":4000})");
    // The daemon's own sockets before the waits, so that only the new connections are counted
    // below.
    const std::set<std::string> before = sockets_of(daemon.pid());
    std::vector<int> waits;
    for (int i = 0; i < 250; ++i) waits.push_back(send_request(sandbox.socket(), wait));
    // True once the daemon holds at least one socket it did not hold before for each of the 250
    // waits.
    const auto taken_in = [&] {
        std::size_t fresh = 0;
        for (const auto& socket : sockets_of(daemon.pid())) fresh += before.contains(socket) ? 0 : 1;
        return fresh >= waits.size();
    };
    // Gives the daemon at most 600 × 50 ms (30 s) to accept them all.
    for (int i = 0; i < 600 && !taken_in(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(taken_in());

    // 30 newcomers in one burst (all connected, then each sends): 5 fit under the cap, the others
    // must wait for a slot; none may be taken in and dropped.
    std::vector<int> newcomers;
    // All 30 connect before any of them sends, so they all arrive at once.
    for (int i = 0; i < 30; ++i) newcomers.push_back(connect_client(sandbox.socket()));
    for (int& fd : newcomers) fd = send_frame(fd, request_text("policy_status"));
    for (std::size_t i = 0; i < newcomers.size(); ++i) {
        // Each newcomer gets up to 60 s, enough for the 4 s waits to end and free their slots.
        const std::string reply = read_reply(newcomers[i]);
        EXPECT_NE(reply.find(R"("ok")"), std::string::npos) << "newcomer " << i << ": " << reply;
    }
    std::size_t waited = 0;
    // Every long poll must also be answered with its own "ok" reply, not cut off.
    for (int fd : waits) {
        const std::string reply = read_reply(fd);
        if (reply.find(R"("ok")") != std::string::npos) {
            ++waited;
        } else {
            ADD_FAILURE() << "wait: " << reply;
        }
    }
    EXPECT_EQ(waited, waits.size());
    call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(daemon.wait().has_value());
}

// CW_IDLE_TTL_SECS is 0 for this daemon. The socket file is taken away twice and the daemon must
// bind its path again each time, still knowing the job started earlier.
TEST(DaemonServe, ADeletedOrReplacedSocketIsBoundAgainAndTheStateIsKept) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"}, {{"CW_IDLE_TTL_SECS", "0"}});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const std::string job = capture(call(sandbox.socket(), "command_start_combed", R"({"argv":["true"]})"),
                                    R"re("job_id":"(job_[0-9a-f]{32})")re");
    ASSERT_FALSE(job.empty());
    // Each rebind writes one log line that holds "bound it again".
    const auto rebinds = [&] { return count_of(sandbox.log_text(), "bound it again"); };

    // Removed: nobody can reach the daemon until it binds the path again.
    std::filesystem::remove(sandbox.socket());
    // Health must answer again within 30 s, and the job from before the removal must still be
    // known.
    EXPECT_TRUE(wait_for_health(sandbox.socket(), 30s)) << sandbox.log_text();
    EXPECT_NE(call(sandbox.socket(), "command_status", R"({"job_id":")" + job + R"("})").find(job),
              std::string::npos);
    EXPECT_EQ(rebinds(), 1u) << sandbox.log_text();

    // Replaced by another socket file that nobody serves (a stale one).
    std::filesystem::remove(sandbox.socket());
    {
        // A socket bound but never listened on and then closed leaves a socket file that nobody
        // serves.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        sandbox.socket().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    EXPECT_TRUE(wait_for_health(sandbox.socket(), 30s)) << sandbox.log_text();
    EXPECT_NE(call(sandbox.socket(), "command_status", R"({"job_id":")" + job + R"("})").find(job),
              std::string::npos);
    // Two rebinds in all: one per replacement.
    EXPECT_EQ(rebinds(), 2u) << sandbox.log_text();
    call(sandbox.socket(), "shutdown");
    const auto done = daemon.wait();
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->status, 0);
    // A clean exit removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(sandbox.socket()));
}

// Five rounds, each with a fresh sandbox, of two daemons started one right after the other:
// exactly one is left serving, and the other exits 0.
TEST(DaemonServe, TwoDaemonsStartedAtOnceLeaveOneServingAndTheOtherEndsWithZero) {
    for (int round = 0; round < 5; ++round) {
        Sandbox sandbox;
        Daemon one(sandbox, {"start"});
        Daemon two(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
        // Waits at most 1200 × 50 ms (60 s) until one of the two has exited.
        for (int i = 0; i < 1200 && one.running() && two.running(); ++i) std::this_thread::sleep_for(50ms);
        // The one still running is the winner; if both still run, the wait on `two` below fails
        // the round.
        Daemon& winner = one.running() ? one : two;
        Daemon& loser = one.running() ? two : one;
        const auto lost = loser.wait();
        ASSERT_TRUE(lost.has_value()) << "both still run\n" << sandbox.log_text();
        EXPECT_EQ(lost->status, 0) << "round " << round << ": " << lost->err << sandbox.log_text();
        EXPECT_TRUE(winner.running());
        // It found the winner and left it alone: at the bring-up lock, or after the winner bound first.
        const std::string log = sandbox.log_text();
        const std::string pid = "a live daemon (pid " + std::to_string(winner.pid()) + ")";
        // The loser may lose at the bring-up lock or after the winner has bound the socket; either
        // log line, naming the winner's pid, passes.
        EXPECT_TRUE(log.find("bring-up lock contended and " + pid + " already serves " + sandbox.socket() +
                             "; exiting without rebinding to avoid orphaning it") != std::string::npos ||
                    log.find(pid + " bound " + sandbox.socket() +
                             " first; exiting without rebinding to avoid orphaning it") != std::string::npos)
            << "round " << round << "\n"
            << log;
        // The winner still answers on the shared socket after the loser is gone.
        EXPECT_NE(call(sandbox.socket(), "health").find("uptime_secs"), std::string::npos);
        call(sandbox.socket(), "shutdown");
        EXPECT_TRUE(winner.wait().has_value());
    }
}

}  // namespace
}  // namespace cw::e2e
