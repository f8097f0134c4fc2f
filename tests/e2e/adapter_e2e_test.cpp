// End-to-end: the real cinderwick-mcp over its stdin and stdout, with and without a real daemon.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "e2e/daemon_process.h"

extern char** environ;

namespace cw::e2e {
namespace {

// Initialize with id 0. The protocol version it asks for differs from the 2024-11-05 that the
// degraded-mode test expects in the reply.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})";
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
// tools/call of health with id 2. Both answers_health and the degraded test search the output for
// id 2.
const std::string kHealth = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"health"}})";

/// Runs the adapter with `args`, feeds it `lines`, closes its input and collects its output.
Finished run_adapter(const Sandbox& sandbox, const std::vector<std::string>& args,
                     const std::vector<std::string>& lines,
                     const std::map<std::string, std::string>& env = {}) {
    // Creates three pipes for the child's stdin, stdout and stderr. O_CLOEXEC keeps the parent's
    // ends out of the child, while dup2 gives the copies installed as 0, 1 and 2 no close-on-exec
    // flag.
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // argv[0] is the adapter binary path, and a null pointer ends both argv and envp as
    // posix_spawn requires.
    std::vector<std::string> argv_text = {CW_ADAPTER_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // env_text must outlive the spawn, because envp points into its strings.
    std::vector<std::string> env_text = sandbox.environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, CW_ADAPTER_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Writes all lines before reading any output, then closes stdin so the adapter reaches end of
    // input after the last line.
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    Finished finished;
    // Reads stdout and stderr together so neither pipe fills up and stalls the child. A stream
    // counts as closed at EOF or on a read error, and the loop ends when both are closed or after
    // 60 s.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < limit) {
        // The 1 s poll timeout lets the deadline be checked even while the child is silent.
        if (::poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // An fd of -1 marks a closed stream; poll ignores negative descriptors.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? finished.out : finished.err).append(buffer, n);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Records the exit code if the child exited, or else 128 plus the signal number; SIGKILL (9),
    // for example, gives 137.
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

// Points the adapter at the sandbox socket and state directory, and names the daemon binary it may
// start.
std::vector<std::string> adapter_args(const Sandbox& sandbox) {
    return {"--socket",         sandbox.socket(),  "--state-dir",
            sandbox.data_dir(), "--daemon-binary", CW_DAEMON_BINARY};
}

// True when the output holds the tool result of request id 2 and mentions uptime_secs.
bool answers_health(const std::string& out) {
    return out.find(R"("id":2,"result":{"content":[{"type":"text")") != std::string::npos &&
           out.find("uptime_secs") != std::string::npos;
}

// Asks whatever daemon serves the sandbox socket to shut down, and ignores the reply.
void stop_daemon(const Sandbox& sandbox) {
    (void)request(sandbox.socket(), R"({"correlation_id":0,"request":{"method":"shutdown"}})");
}

// With spawning disabled and no daemon, the adapter still answers initialize and tools/list and
// exits 0. The health call gets a -32603 daemon_unavailable error, and the missing logs directory
// shows no daemon was started.
TEST(AdapterStartup, SpawnOffWithoutDaemonServesDegraded) {
    Sandbox sandbox;
    Finished run = run_adapter(sandbox, adapter_args(sandbox), {kInitialize, kList, kHealth},
                               {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.err,
        "cinderwick-mcp: daemon unavailable (EndpointBindFailed); continuing in degraded mode. last_error: "
        "Some(\"endpoint unreachable; spawn disabled\")\n");
    EXPECT_NE(run.out.find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
    EXPECT_NE(run.out.find(R"("name":"subscription_seek")"), std::string::npos);
    EXPECT_NE(run.out.find(R"("id":2,"error":{"code":-32603,"message":"daemon_unavailable")"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sandbox.data_dir()) / "logs"))
        << "nothing started";
}

TEST(AdapterStartup, StartsTheDaemonNamedAndLogsUnderTheStateDir) {
    Sandbox sandbox;
    // A spawn flag of "00", unlike "0" above, leaves spawning allowed: the adapter starts the
    // daemon and reports its log path on stderr.
    Finished run = run_adapter(sandbox, adapter_args(sandbox), {kInitialize, kHealth},
                               {{"CW_SUPERVISOR_ALLOW_SPAWN", "00"}});
    EXPECT_EQ(run.status, 0);
    const std::string log = (std::filesystem::path(sandbox.data_dir()) / "logs" / "cinderwickd.log").string();
    EXPECT_EQ(run.err, "cinderwick-mcp: daemon started; log: " + log + "\n");
    EXPECT_TRUE(answers_health(run.out)) << run.out;
    stop_daemon(sandbox);
}

TEST(AdapterStartup, RunningDaemonIsUsedAndAnOlderOneReplaced) {
    Sandbox sandbox;
    {
        // The first part checks that a running daemon is reused. The second rewrites the version
        // in its pid file so the same process looks older.
        Daemon daemon(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        Finished run = run_adapter(sandbox, adapter_args(sandbox), {kInitialize, kHealth});
        EXPECT_EQ(run.err, "cinderwick-mcp: daemon already running\n");
        EXPECT_TRUE(answers_health(run.out)) << run.out;

        // The same daemon recorded as older: killed, and a current one started in its place.
        const auto pidfile = std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid";
        std::stringstream record;
        record << std::ifstream(pidfile).rdbuf();
        std::string older = record.str();
        // Rewrites the recorded version to 0.1.45. The adapter reports itself as 0.1.46, so it
        // replaces the daemon and starts a new one.
        RE2::GlobalReplace(&older, R"re("version": "[^"]*")re", R"("version": "0.1.45")");
        std::ofstream(pidfile) << older;
        Finished replaced = run_adapter(sandbox, adapter_args(sandbox), {kInitialize, kHealth});
        EXPECT_NE(replaced.err.find("cinderwick-mcp: replaced stale daemon 0.1.45 -> 0.1.46; respawning\n"
                                    "cinderwick-mcp: daemon started; log: "),
                  std::string::npos)
            << replaced.err;
        EXPECT_TRUE(answers_health(replaced.out)) << replaced.out;
        // The handle's process has ended, which shows the old daemon was killed rather than kept.
        EXPECT_TRUE(daemon.wait(std::chrono::seconds(10)).has_value()) << "the old daemon is gone";
    }
    // Shuts down the replacement, which the adapter started and no handle in this test owns.
    stop_daemon(sandbox);
}

/// A stand-in daemon on a socket path: answers health, and `registry_get` of a rule id with the error
/// reply scripted for that id (the request's correlation id echoed); counts the requests per rule id.
/// Any other request is kept and answered `file_not_found`.
class ScriptedDaemon {
  public:
    // Binds and listens before the serving thread starts, so bound() is final by the time the
    // constructor returns.
    ScriptedDaemon(const std::string& socket_path, std::map<std::string, std::string> errors)
        : errors_(std::move(errors)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The last byte of sun_path stays zero from the value-initialised address, so the copied
        // path is always terminated.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is atomic, so the serving thread sees it within one 20 ms poll timeout. The thread is
    // joined before the listener is closed, so it never polls a closed descriptor.
    ~ScriptedDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    bool bound() const { return bound_; }
    // Returns 0 for a rule id that was never asked for; operator[] inserts that zero.
    int requests_for(const std::string& rule_id) {
        std::lock_guard lock(mutex_);
        return seen_[rule_id];
    }
    /// The `params` texts of the other requests of `method`, in arrival order.
    std::vector<std::string> params_of(const std::string& method) {
        std::lock_guard lock(mutex_);
        return kept_[method];
    }

  private:
    // Loops because a stream read may return fewer bytes than asked for. EOF or an error before
    // size bytes returns false.
    static bool read_exact(int fd, char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::read(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // Prefixes the payload length as 4 big-endian bytes; a 300-byte payload, for example, gets 00
    // 00 01 2C.
    static std::string frame(const std::string& payload) {
        const auto size = static_cast<std::uint32_t>(payload.size());
        std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                           static_cast<char>(size >> 8), static_cast<char>(size)};
        return out + payload;
    }
    /// The text between `before` and the next `until` in `text`; empty when `before` is absent.
    static std::string member_text(const std::string& text, const std::string& before,
                                   const std::string& until) {
        // If until does not follow before, find returns npos and substr takes the rest of text.
        const auto start = text.find(before);
        if (start == std::string::npos) return {};
        const auto from = start + before.size();
        return text.substr(from, text.find(until, from) - from);
    }
    // Serves one connection at a time: each accepted connection gets one request and one reply and
    // is then closed.
    void serve() {
        while (!stop_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd);
            ::close(fd);
        }
    }
    // Reads one framed request and answers by text search rather than by parsing JSON. health gets
    // an ok reply, a request with a rule_id gets that rule's scripted error, and anything else is
    // recorded and refused as file_not_found.
    void answer(int fd) {
        unsigned char prefix[4];
        if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4)) return;
        std::string payload((std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
                                (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]),
                            '\0');
        if (!read_exact(fd, payload.data(), payload.size())) return;
        // Copies the correlation id as text up to the next comma, so the reply echoes it in the
        // spelling the request used.
        const std::string head =
            R"({"correlation_id":)" + member_text(payload, R"("correlation_id":)", ",") + R"(,"result":)";
        std::string reply;
        const std::string rule = member_text(payload, R"("rule_id":")", "\"");
        if (payload.find(R"("method":"health")") != std::string::npos) {
            reply = head + R"({"kind":"ok","response":{"method":"health","uptime_secs":1,"idle_secs":0}}})";
        } else if (!rule.empty()) {
            std::lock_guard lock(mutex_);
            ++seen_[rule];
            // The scripted value is a JSON object pasted in as the error member.
            reply = head + R"({"kind":"err","error":)" + errors_[rule] + "}}";
        } else {
            std::lock_guard lock(mutex_);
            // Keeps the text from the params value up to just before the first }}. That is enough
            // for a test to search it for a key.
            kept_[member_text(payload, R"("method":")", "\"")].push_back(
                member_text(payload, R"("params":)", "}}"));
            reply = head + R"({"kind":"err","error":{"code":"file_not_found","message":"scripted"}}})";
        }
        if (!reply.empty()) {
            const std::string bytes = frame(reply);
            (void)!::write(fd, bytes.data(), bytes.size());
        }
    }

    std::map<std::string, std::string> errors_;
    int listener_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    // mutex_ guards seen_ and kept_, which the serving thread writes and the test thread reads.
    std::mutex mutex_;
    // Counts registry_get requests per rule id.
    std::map<std::string, int> seen_;
    // Holds the params text of each other request, per method, in arrival order.
    std::map<std::string, std::vector<std::string>> kept_;
    std::thread thread_;
};

// Builds a tools/call of registry_get with the rule id as its only argument.
std::string registry_get(int id, const std::string& rule_id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"registry_get","arguments":{"rule_id":")" + rule_id +
           R"("}}})";
}

/// The answer line of request `id` in the adapter's output.
std::string answer_of(const std::string& out, int id) {
    // The head ends with a comma after the id, so id 1 does not match a line with id 11.
    std::istringstream lines(out);
    const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(head)) return line;
    }
    return "(no answer)";
}

// A daemon's error reply reaches the agent with the daemon's code and message, whatever the message
// says: only a failure of the adapter's own exchange is "daemon_unavailable", and only that is resent.
TEST(AdapterDaemonErrors, PassThroughWithTheirCodeWhateverTheirText) {
    Sandbox sandbox;
    ScriptedDaemon daemon(
        sandbox.socket(),
        {{"gone", R"({"code":"internal","message":"transport: upstream gone"})"},
         {"enc", R"({"code":"internal","message":"serialize: not UTF-8"})"},
         {"big", R"({"code":"frame_too_large","message":"payload 300000 bytes > MAX_FRAME_BYTES 262144"})"},
         {"dec", R"({"code":"malformed_json","message":"decode: EOF while parsing a value"})"}});
    ASSERT_TRUE(daemon.bound());
    Finished run = run_adapter(sandbox, adapter_args(sandbox),
                               {kInitialize, registry_get(11, "gone"), registry_get(12, "enc"),
                                registry_get(13, "big"), registry_get(14, "dec")},
                               {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    // The scripted daemon answers health, so the adapter treats it as already running and starts
    // nothing.
    EXPECT_EQ(run.err, "cinderwick-mcp: daemon already running\n");
    // Internal maps to -32603, while FrameTooLarge and MalformedJson map to -32602. The message
    // puts the bracketed IPC code name before the daemon's own text, and data.ipc_code repeats the
    // code.
    EXPECT_EQ(
        answer_of(run.out, 11),
        R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"daemon ipc error [Internal]: transport: upstream gone","data":{"ipc_code":"Internal"}}})");
    EXPECT_EQ(
        answer_of(run.out, 12),
        R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"daemon ipc error [Internal]: serialize: not UTF-8","data":{"ipc_code":"Internal"}}})");
    EXPECT_EQ(
        answer_of(run.out, 13),
        R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"daemon ipc error [FrameTooLarge]: payload 300000 bytes > MAX_FRAME_BYTES 262144","data":{"ipc_code":"FrameTooLarge"}}})");
    EXPECT_EQ(
        answer_of(run.out, 14),
        R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"daemon ipc error [MalformedJson]: decode: EOF while parsing a value","data":{"ipc_code":"MalformedJson"}}})");
    // Each rule was asked for once, so no error reply led to a resend.
    for (const char* rule : {"gone", "enc", "big", "dec"}) EXPECT_EQ(daemon.requests_for(rule), 1) << rule;
}

// `arguments` must be an object: anything else is refused before the daemon is contacted, also for a
// tool that takes no arguments.
TEST(AdapterRequests, ArgumentsThatAreNoObjectAreRefusedBeforeTheDaemon) {
    Sandbox sandbox;
    ScriptedDaemon daemon(sandbox.socket(), {{"x", R"({"code":"rule_not_found","message":"no rule x"})"}});
    ASSERT_TRUE(daemon.bound());
    auto call = [](int id, const std::string& tool, const std::string& arguments) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments + "}}";
    };
    Finished run =
        run_adapter(sandbox, adapter_args(sandbox),
                    {kInitialize, call(21, "registry_get", R"(["x"])"), call(22, "health", "[1]"),
                     call(23, "registry_get", R"("x")"), call(24, "registry_get", R"({"rule_id":"x"})")},
                    {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    // The refusal prefix shared by all three answers; only the type description after it differs.
    const std::string refusal =
        R"(,"error":{"code":-32602,"message":"failed to deserialize parameters: invalid type: )";
    EXPECT_EQ(answer_of(run.out, 21),
              R"({"jsonrpc":"2.0","id":21)" + refusal + R"(sequence, expected a map"}})");
    EXPECT_EQ(answer_of(run.out, 22),
              R"({"jsonrpc":"2.0","id":22)" + refusal + R"(sequence, expected a map"}})");
    EXPECT_EQ(answer_of(run.out, 23),
              R"({"jsonrpc":"2.0","id":23)" + refusal + R"(string \"x\", expected a map"}})");
    // The object form reaches the scripted daemon, and its rule_not_found reply arrives as
    // RuleNotFound.
    EXPECT_NE(answer_of(run.out, 24).find("RuleNotFound"), std::string::npos) << run.out;
    EXPECT_EQ(daemon.requests_for("x"), 1) << "only the object form reached the daemon";
}

// An optional boolean the agent left out or gave as null is left out of the daemon's request; one it
// gave is sent, false included.
TEST(AdapterRequests, OptionalBooleansAreSentOnlyWhenGiven) {
    Sandbox sandbox;
    ScriptedDaemon daemon(sandbox.socket(), {});
    ASSERT_TRUE(daemon.bound());
    auto call = [](int id, const std::string& tool, const std::string& arguments) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments + "}}";
    };
    const struct {
        std::string tool;
        std::string key;
    } tools[] = {{"file_search", "case_insensitive"}, {"file_watch_start", "follow_from_beginning"}};
    std::vector<std::string> lines = {kInitialize};
    int id = 30;
    for (const auto& t : tools) {
        // file_search also needs a query. Each tool is sent with the flag absent, null and false,
        // so ids 31 to 33 go to file_search and 34 to 36 to file_watch_start.
        const std::string head = t.tool == "file_search" ? R"({"path":"/x","query":"a")" : R"({"path":"/x")";
        for (const std::string& given :
             std::vector<std::string>{"", ",\"" + t.key + "\":null", ",\"" + t.key + "\":false"})
            lines.push_back(call(++id, t.tool, head + given + "}"));
    }
    Finished run = run_adapter(sandbox, adapter_args(sandbox), lines, {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        // The scripted daemon refuses both tools as file_not_found and keeps their params text for
        // this check.
        const auto sent = daemon.params_of(t.tool);
        ASSERT_EQ(sent.size(), 3u) << run.out;
        std::size_t with_key = 0;
        for (const auto& params : sent) {
            // Only params that mention the key are counted, and the one that does must carry
            // false.
            if (params.find("\"" + t.key + "\"") == std::string::npos) continue;
            ++with_key;
            EXPECT_NE(params.find("\"" + t.key + "\":false"), std::string::npos) << params;
        }
        EXPECT_EQ(with_key, 1u) << "only the call that gave it sends it";
    }
}

// Every answer carries its request's id exactly as it was written: numbers beyond 64 bits or beyond
// the range of a double, fractions and exponents are not turned into another spelling.
TEST(AdapterRequests, IdsAreEchoedExactlyAsSent) {
    Sandbox sandbox;
    // Ids the adapter must copy exactly as written: integers past 64 bits, a fraction, exponents
    // beyond the range of a double, and a string with an escape.
    const std::vector<std::string> ids = {
        "123456789012345678901234567890", "1.0",   "-7",      "1e3",   "\"a\\u0041\"",
        "0.1234567890123456789",          "1e400", "-1E+400", "1e-400"};
    std::vector<std::string> lines = {kInitialize};
    // ping is answered with an empty result object.
    for (const auto& id : ids) lines.push_back(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    // Unknown methods get -32601 with the method name as the message, and the id is still echoed
    // as written.
    lines.push_back(R"({"jsonrpc":"2.0","id":98765432109876543210,"method":"no/such"})");
    lines.push_back(R"({"jsonrpc":"2.0","id":2e400,"method":"no/such"})");
    Finished run = run_adapter(sandbox, adapter_args(sandbox), lines, {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    for (const auto& id : ids) {
        EXPECT_NE(run.out.find(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"), std::string::npos)
            << id << "\n"
            << run.out;
    }
    EXPECT_NE(
        run.out.find(
            R"({"jsonrpc":"2.0","id":98765432109876543210,"error":{"code":-32601,"message":"no/such"}})"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(R"({"jsonrpc":"2.0","id":2e400,"error":{"code":-32601,"message":"no/such"}})"),
              std::string::npos)
        << run.out;
}

/// Resident kilobytes of a process (VmRSS), 0 when unreadable.
long resident_kib(pid_t pid) {
    // The VmRSS value is in kB after the label. stol skips the leading spaces and stops at the
    // unit, so "VmRSS:   10240 kB" gives 10240.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

// After a very long input line has been answered, the adapter keeps no buffer of that size: its
// resident memory falls back near where it was.
TEST(AdapterRequests, AVeryLongLineLeavesNoBufferBehind) {
    Sandbox sandbox;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // stderr goes to /dev/null, so no unread pipe can fill up and block the adapter.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv_text = {CW_ADAPTER_BINARY};
    for (const auto& arg : adapter_args(sandbox)) argv_text.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Under AddressSanitizer freed memory would sit in its quarantine; the adapter's own buffers are
    // what is measured.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env_text = sandbox.environment(
        {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"},
         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}});
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, CW_ADAPTER_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string received;
    // Reads until head appears anywhere in what has been received. It returns false on EOF, so an
    // adapter that ended fails the check.
    const auto answered = [&](const std::string& head) {
        while (received.find(head) == std::string::npos) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    // Loops over partial writes. The 100 MiB line is far larger than the pipe, so it goes out in
    // pieces as the adapter reads.
    const auto send = [&](const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    ASSERT_TRUE(send(kInitialize + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})" + "\n"));
    ASSERT_TRUE(answered(R"({"jsonrpc":"2.0","id":1,)"));
    // The baseline is taken after one small exchange, so allocations made at startup are already
    // included.
    const long before = resident_kib(pid);

    // 100 << 20 is 104857600 bytes, 100 MiB of padding placed inside params.
    const std::string pad(100 << 20, 'x');
    ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"pad":")" + pad + "\"}}\n"));
    ASSERT_TRUE(answered(R"({"jsonrpc":"2.0","id":2,)"));
    // One more small request after the long one, so memory is measured after a normal line has
    // been read.
    ASSERT_TRUE(send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                     "\n"));
    ASSERT_TRUE(answered(R"({"jsonrpc":"2.0","id":3,)"));
    const long after = resident_kib(pid);
    // Growth must stay below 32 * 1024 KiB, that is 32 MiB, well under the 100 MiB line.
    EXPECT_LT(after - before, 32 * 1024) << "resident before " << before << " KiB, after " << after << " KiB";

    ::close(in[1]);
    // Drains stdout to EOF before waitpid, so the adapter is not blocked writing while it exits.
    char sink[256];
    while (::read(out[0], sink, sizeof sink) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

/// The adapter as a host keeps it: started once, lines sent one at a time, answers read as they come.
class AdapterSession {
  public:
    AdapterSession(const Sandbox& sandbox, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {})
        : err_path_(sandbox.root() / ("adapter-" + std::to_string(next_index()) + ".err")) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv_text = {CW_ADAPTER_BINARY};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = sandbox.environment(env);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, CW_ADAPTER_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~AdapterSession() { finish(); }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(in_, text.data(), text.size());
    }
    /// The answer line of request `id`, waiting for it up to `limit` (a guard against hangs).
    std::string answer(int id, std::chrono::seconds limit = std::chrono::seconds(90)) {
        const std::string head = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Accepts a match only at offset 0 or right after a newline, so an id quoted inside
            // another answer is not taken.
            for (auto at = received_.find(head); at != std::string::npos; at = received_.find(head, at + 1)) {
                if (at == 0 || received_[at - 1] == '\n') {
                    return received_.substr(at, received_.find('\n', at) - at);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(no answer)";
            pollfd ready{out_, POLLIN, 0};
            // Waits no longer than the time left. A timeout or an interrupted poll goes back to
            // checking the buffer and the deadline.
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return "(no answer)";
            received_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    /// Closes the adapter's input and waits for its end; its standard error.
    std::string finish() {
        // Closing stdin ends the adapter's input. stdout is then drained to EOF before waitpid,
        // and each step is marked as done, so the destructor's second call skips them all and only
        // reads the file again.
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (out_ >= 0) {
            char sink[4096];
            while (::read(out_, sink, sizeof sink) > 0) {
            }
            ::close(out_);
            out_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        return read_text(err_path_);
    }
    std::string err() const { return read_text(err_path_); }

  private:
    static int next_index() {
        // An atomic counter, so sessions created on any thread get distinct indexes.
        static std::atomic<int> index{0};
        return index++;
    }
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string received_;
};

std::string health_call(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"health"}})";
}

// Like answers_health, but for one answer line of any id.
bool is_health_answer(const std::string& line) {
    return line.find(R"("result":{"content":[{"type":"text")") != std::string::npos &&
           line.find("uptime_secs") != std::string::npos;
}

bool process_alive(pid_t pid) {
    // Signal 0 checks only whether the pid can be signalled, and sends nothing.
    return pid > 0 && ::kill(pid, 0) == 0;
}

/// The pid the state directory's pid file names; 0 when there is none.
pid_t recorded_pid(const Sandbox& sandbox) {
    const std::string text = read_text(std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid");
    // An empty capture, when there is no pid file or no pid field, gives 0.
    const std::string pid = capture(text, R"re("pid":\s*([0-9]+))re");
    return pid.empty() ? 0 : static_cast<pid_t>(std::stol(pid));
}

/// Connections to the daemon, each holding one request whose reply is not read.
class HeldRequests {
  public:
    // Each connection writes one framed request and stays open without reading, so the daemon
    // holds one connection per request. A connection that fails to connect or to write is dropped,
    // and size() reports how many are held.
    HeldRequests(const std::string& socket, int count, const std::string& payload) {
        const auto size = static_cast<std::uint32_t>(payload.size());
        std::string frame = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                             static_cast<char>(size >> 8), static_cast<char>(size)};
        frame += payload;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
        }
    }
    ~HeldRequests() {
        // Closing the sockets releases every held request together.
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

struct StartedJob {
    std::string job_id;
    std::string bucket_id;
    std::string cursor;
};

// Starts sleep through command_start_combed and pulls the ids and cursor from the reply text. A
// field that does not match comes back empty, which callers assert against.
StartedJob start_sleep(const std::string& socket, int seconds) {
    const std::string reply =
        call(socket, "command_start_combed", R"({"argv":["sleep",")" + std::to_string(seconds) + R"("]})");
    return {capture(reply, R"re("job_id":"(job_[0-9a-f]{32})")re"),
            capture(reply, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re"),
            capture(reply, R"re("cursor":([0-9]+))re")};
}

std::string long_wait_request(const StartedJob& job) {
    // A bucket_wait from the job's cursor, or from 0 when none was captured, with a 30 s timeout.
    // sleep writes nothing, so each wait stays open until its timeout.
    return R"({"correlation_id":5,"request":{"method":"bucket_wait","params":{"bucket_id":")" +
           job.bucket_id + R"(","cursor":)" + (job.cursor.empty() ? std::string("0") : job.cursor) +
           R"(,"timeout_ms":30000}}})";
}

// A daemon whose every connection slot holds a long wait is busy, not wedged: it still answers health,
// so a tool call through the adapter is answered, nothing is replaced and the job lives on. Once with
// one adapter, once with five at the same time.
TEST(AdapterBusyDaemon, AllSlotsHoldingLongWaitsAnswerHealthAndNothingIsReplaced) {
    for (const int adapters : {1, 5}) {
        SCOPED_TRACE(std::to_string(adapters) + " adapter(s)");
        Sandbox sandbox;
        Daemon daemon(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        std::vector<std::unique_ptr<AdapterSession>> sessions;
        for (int i = 0; i < adapters; ++i) {
            sessions.push_back(std::make_unique<AdapterSession>(sandbox, adapter_args(sandbox)));
            sessions.back()->send(kInitialize);
            // Each session must answer initialize before the connection slots are taken.
            ASSERT_NE(sessions.back()->answer(0).find("protocolVersion"), std::string::npos);
        }
        const StartedJob job = start_sleep(sandbox.socket(), 120);
        ASSERT_FALSE(job.bucket_id.empty());

        {
            // 255 connections each hold a 30 s wait, and the health calls below go out while all
            // of them are held.
            HeldRequests waits(sandbox.socket(), 255, long_wait_request(job));
            ASSERT_EQ(waits.size(), 255u);
            for (auto& session : sessions) session->send(health_call(2));
            for (auto& session : sessions) {
                const std::string answer = session->answer(2);
                EXPECT_TRUE(is_health_answer(answer)) << answer;
            }
            EXPECT_TRUE(daemon.running()) << "the busy daemon was replaced";
        }
        for (auto& session : sessions) {
            const std::string err = session->finish();
            // No session reported that the daemon did not answer health.
            EXPECT_EQ(err.find("did not answer health"), std::string::npos) << err;
        }
        // The sleeping job is still known and the pid file still names the first daemon, so
        // nothing replaced it.
        const std::string status =
            call(sandbox.socket(), "command_status", R"({"job_id":")" + job.job_id + R"("})");
        EXPECT_NE(status.find(R"("kind":"ok")"), std::string::npos) << status;
        EXPECT_EQ(recorded_pid(sandbox), daemon.pid());
        stop_daemon(sandbox);
        EXPECT_TRUE(daemon.wait(std::chrono::seconds(60)).has_value());
    }
}

std::string tool_call(int id, const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
           name + R"(","arguments":)" + arguments + "}}";
}

// At its connection cap, with every slot holding a long wait, the daemon is busy: a call that waits
// for a slot past its limit says so, and does not call the daemon unreachable.
TEST(AdapterBusyDaemon, ACallThatFindsNoSlotWithinItsLimitSaysTheDaemonIsBusy) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    AdapterSession session(sandbox, adapter_args(sandbox));
    session.send(kInitialize);
    ASSERT_NE(session.answer(0).find("protocolVersion"), std::string::npos);
    const StartedJob job = start_sleep(sandbox.socket(), 120);
    ASSERT_FALSE(job.bucket_id.empty());

    {
        HeldRequests waits(sandbox.socket(), 255, long_wait_request(job));
        ASSERT_EQ(waits.size(), 255u);
        const struct {
            const char* name;
            std::string arguments;
        } calls[] = {{"bucket_summary", R"({"bucket_id":")" + job.bucket_id + R"("})"},
                     {"command_status", R"({"job_id":")" + job.job_id + R"("})"}};
        int id = 3;
        for (const auto& c : calls) {
            SCOPED_TRACE(c.name);
            session.send(tool_call(id, c.name, c.arguments));
            const std::string answer = session.answer(id++);
            EXPECT_EQ(answer.find("became unreachable mid-call"), std::string::npos) << answer;
            // Passes if the call was answered outright or refused as busy; a mid-call unreachable
            // message fails it.
            const bool answered = answer.find(R"("result":{"content")") != std::string::npos;
            EXPECT_TRUE(answered || answer.find("cinderwickd is busy") != std::string::npos) << answer;
        }
        EXPECT_TRUE(daemon.running()) << "the busy daemon was replaced";
    }
    stop_daemon(sandbox);
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(60)).has_value());
}

// A daemon of another data directory that holds the adapter's endpoint (started without --data-dir,
// on its own CW_DATA) is not the adapter's to replace, however long it stays silent: the call answers
// daemon_unavailable and says why, and the daemon and its job are left alone.
TEST(AdapterForeignDaemon, ADaemonOfAnotherDataDirectoryIsNeverKilled) {
    Sandbox sandbox;
    const std::string other_data = (sandbox.root() / "other").string();
    // Runs with its own CW_DATA but on the sandbox socket, so it holds the adapter's endpoint
    // without using the adapter's state directory.
    Daemon other(sandbox, {"start"}, {{"CW_DATA", other_data}});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    const StartedJob job = start_sleep(sandbox.socket(), 120);
    ASSERT_FALSE(job.job_id.empty());
    // The daemon is stopped rather than ended, so it keeps the endpoint without answering; the
    // SIGCONT below resumes it.
    ASSERT_TRUE(other.stop());

    AdapterSession session(sandbox, adapter_args(sandbox));
    session.send(kInitialize);
    session.send(health_call(2));
    const std::string answer = session.answer(2);
    EXPECT_NE(answer.find(R"("message":"daemon_unavailable")"), std::string::npos) << answer;
    EXPECT_NE(answer.find("not the daemon of"), std::string::npos) << answer;
    // If the foreign daemon has ended, the test reports its status and both logs and returns,
    // since its job can no longer be checked.
    if (!other.running()) {
        const auto ended = other.wait(std::chrono::seconds(0));
        ADD_FAILURE() << "the other data directory's daemon ended, status " << (ended ? ended->status : -1)
                      << "; adapter: " << session.finish() << "; its log: "
                      << read_text(std::filesystem::path(other_data) / "logs" / "cinderwickd.log")
                      << "; ours: " << sandbox.log_text();
        return;
    }
    // Resumes the daemon so it can answer command_status and the shutdown.
    ASSERT_EQ(::kill(other.pid(), SIGCONT), 0);
    const std::string err = session.finish();
    EXPECT_EQ(err.find("replaced it"), std::string::npos) << err;
    const std::string status =
        call(sandbox.socket(), "command_status", R"({"job_id":")" + job.job_id + R"("})");
    EXPECT_NE(status.find(R"("kind":"ok")"), std::string::npos) << status;
    (void)call(sandbox.socket(), "shutdown");
    EXPECT_TRUE(other.wait(std::chrono::seconds(60)).has_value());
}

/// Waits until the pid file names `pid` (a guard against hangs).
bool recorded_eventually(const Sandbox& sandbox, pid_t pid) {
    // Checks up to 600 times, 50 ms apart, for about 30 s in all.
    for (int i = 0; i < 600 && recorded_pid(sandbox) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return recorded_pid(sandbox) == pid;
}

/// The adapter's lines about a daemon that did not answer.
std::vector<std::string> silence_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);)
        if (line.find("did not answer health") != std::string::npos) lines.push_back(line);
    return lines;
}

/// Kills the stopped daemon if it was left running (a request to it would never be answered), then
/// shuts down the daemon that serves now and waits for its end.
void end_daemons(const Sandbox& sandbox, Process& stopped) {
    // The stopped daemon gets SIGKILL, since it would never read a shutdown request. The current
    // pid is read before shutdown so the loop can wait up to about 30 s for that process to exit.
    if (stopped.running()) {
        ::kill(stopped.pid(), SIGKILL);
        (void)stopped.wait();
    }
    const pid_t next = recorded_pid(sandbox);
    stop_daemon(sandbox);
    for (int i = 0; i < 600 && process_alive(next); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Our daemon is known by the lock it holds on our state directory, however its command line spells
// the directory: started by hand with a path relative to its working directory, or through a link,
// and then stopped, it is replaced as the one started with the absolute path is.
TEST(AdapterWedgedDaemon, OursIsReplacedHoweverItsDataDirectoryIsSpelled) {
    struct Case {
        const char* what;
        std::string spelled;  ///< the --data-dir it is given, from the sandbox as its working directory
        bool absolute;
    };
    // All three spellings name the same state directory under the sandbox root.
    const Case cases[] = {
        {"the absolute path", "state", true},
        {"a path relative to its working directory", "state", false},
        {"a path through a link", "alias/state", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        // alias points at the sandbox root, so alias/state is the same directory as state.
        std::filesystem::create_directory_symlink(sandbox.root(), sandbox.root() / "alias");
        const std::string root = sandbox.root().string();
        const std::string dir = c.absolute ? root + "/" + c.spelled : c.spelled;
        // The shell changes into the sandbox root and then execs the daemon. The daemon keeps the
        // shell's pid, and a relative --data-dir resolves against the root.
        Process daemon(
            sandbox, "/bin/sh",
            {"-c", "cd '" + root + "' && exec '" CW_DAEMON_BINARY "' --data-dir '" + dir + "' start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        // Waits until the pid file names this process, so the adapter finds it recorded before it
        // is stopped.
        ASSERT_TRUE(recorded_eventually(sandbox, daemon.pid())) << sandbox.log_text();
        ASSERT_TRUE(daemon.stop());

        AdapterSession session(sandbox, adapter_args(sandbox));
        session.send(kInitialize);
        session.send(health_call(2));
        const std::string answer = session.answer(2);
        EXPECT_TRUE(is_health_answer(answer)) << answer;
        const auto ended = daemon.wait(std::chrono::seconds(30));
        EXPECT_TRUE(ended.has_value()) << "the stopped daemon runs on";
        EXPECT_NE(recorded_pid(sandbox), daemon.pid());
        const std::string err = session.finish();
        // Expects exactly one silence line, naming the stopped pid and the 10 s limit and ending
        // in "replaced it".
        EXPECT_EQ(silence_lines(err),
                  std::vector<std::string>{"cinderwick-mcp: daemon pid " + std::to_string(daemon.pid()) +
                                           " did not answer health for 10s; replaced it"})
            << err << "\nthe stopped daemon's end: " << (ended ? ended->status : -1)
            << "; its stderr: " << (ended ? ended->err : "") << "\nthe log: " << sandbox.log_text();
        end_daemons(sandbox, daemon);
    }
}

// Three adapters whose calls find one daemon stopped: one of them replaces it and each of the others
// says it found it replaced (one that came too late to see it silent says nothing); the next daemon
// answers all three.
TEST(AdapterWedgedDaemon, OfThreeAdaptersOnAStoppedDaemonOneReplacesItAndTheOthersSaySo) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    ASSERT_TRUE(recorded_eventually(sandbox, daemon.pid())) << sandbox.log_text();
    std::vector<std::unique_ptr<AdapterSession>> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(std::make_unique<AdapterSession>(sandbox, adapter_args(sandbox)));
        sessions.back()->send(kInitialize);
        sessions.back()->send(health_call(1));
        // Each session has talked to the first daemon before that daemon is stopped.
        ASSERT_TRUE(is_health_answer(sessions.back()->answer(1)));
    }
    ASSERT_TRUE(daemon.stop());
    for (auto& session : sessions) session->send(health_call(2));
    for (auto& session : sessions) {
        const std::string answer = session->answer(2);
        EXPECT_TRUE(is_health_answer(answer)) << answer;
    }
    EXPECT_TRUE(daemon.wait(std::chrono::seconds(30)).has_value()) << "the stopped daemon runs on";
    const std::string head =
        "cinderwick-mcp: daemon pid " + std::to_string(daemon.pid()) + " did not answer health for 10s; ";
    int replaced = 0;
    std::string all;
    for (auto& session : sessions) {
        const std::string err = session->finish();
        all += err;
        // Every silence line other than "replaced it" must read "found it replaced"; a session
        // with no silence line passes as well.
        for (const auto& line : silence_lines(err)) {
            if (line == head + "replaced it") {
                ++replaced;
            } else {
                EXPECT_EQ(line, head + "found it replaced");
            }
        }
    }
    // Exactly one adapter did the replacing.
    EXPECT_EQ(replaced, 1) << all;
    EXPECT_NE(recorded_pid(sandbox), daemon.pid());
    end_daemons(sandbox, daemon);
}

// After a shutdown was acknowledged, the old daemon drains its connections and commands for a while;
// a tool call made meanwhile is answered by the next daemon, not with daemon_unavailable. Once with
// one adapter, once with five at the same time (one daemon serves them all).
TEST(AdapterDrainingDaemon, ACallDuringTheDrainIsAnsweredByTheNextDaemon) {
    for (const int adapters : {1, 5}) {
        SCOPED_TRACE(std::to_string(adapters) + " adapter(s)");
        Sandbox sandbox;
        Daemon old_daemon(sandbox, {"start"});
        ASSERT_TRUE(wait_for_health(sandbox.socket()));
        std::vector<std::unique_ptr<AdapterSession>> sessions;
        for (int i = 0; i < adapters; ++i) {
            sessions.push_back(std::make_unique<AdapterSession>(sandbox, adapter_args(sandbox)));
            sessions.back()->send(kInitialize);
            sessions.back()->send(health_call(1));
            ASSERT_TRUE(is_health_answer(sessions.back()->answer(1)));
        }
        const StartedJob job = start_sleep(sandbox.socket(), 60);
        ASSERT_FALSE(job.bucket_id.empty());
        // One held wait keeps a connection of the old daemon open while it drains after
        // acknowledging shutdown.
        HeldRequests wait(sandbox.socket(), 1, long_wait_request(job));
        const std::string ack = call(sandbox.socket(), "shutdown");
        ASSERT_NE(ack.find(R"("kind":"ok")"), std::string::npos) << ack;

        for (auto& session : sessions) session->send(health_call(2));
        for (auto& session : sessions) {
            const std::string answer = session->answer(2);
            EXPECT_TRUE(is_health_answer(answer)) << answer;
        }
        EXPECT_TRUE(old_daemon.wait(std::chrono::seconds(60)).has_value()) << "the old daemon ended";
        // The next daemon's pid file outlives the old daemon's exit, and it is the one serving.
        const pid_t next = recorded_pid(sandbox);
        EXPECT_NE(next, 0);
        EXPECT_NE(next, old_daemon.pid());
        EXPECT_TRUE(process_alive(next));
        for (auto& session : sessions) {
            session->send(health_call(3));
            EXPECT_TRUE(is_health_answer(session->answer(3)));
            const std::string err = session->finish();
            EXPECT_EQ(err.find("did not answer health"), std::string::npos) << err;
        }
        stop_daemon(sandbox);
        // Waits up to about 30 s for the next daemon to exit before the next round makes a new
        // sandbox.
        for (int i = 0; i < 600 && process_alive(next); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// --version prints the version and exits 0. An empty input makes the adapter exit 0 with no
// output, and an unknown option exits with status 2.
TEST(AdapterStartup, VersionAndClosedInputEndWithStatusZero) {
    Sandbox sandbox;
    Finished version = run_adapter(sandbox, {"--version"}, {});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "cinderwick-mcp 0.1.46\n");
    Finished closed = run_adapter(sandbox, adapter_args(sandbox), {}, {{"CW_SUPERVISOR_ALLOW_SPAWN", "0"}});
    EXPECT_EQ(closed.status, 0);
    EXPECT_TRUE(closed.out.empty());
    Finished wrong = run_adapter(sandbox, {"--no-such-option"}, {});
    EXPECT_EQ(wrong.status, 2);
}

}  // namespace
}  // namespace cw::e2e
