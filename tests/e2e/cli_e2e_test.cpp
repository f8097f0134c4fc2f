// The real `cinderwick` binary: against no daemon, a scripted stand-in daemon (error replies, broken
// frames, subscription pulls) and the real daemon on a sandbox state directory.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"
#include "json/reader.h"
#include "json/value.h"

namespace cw::e2e {
namespace {

/// Runs `cinderwick args` with the sandbox's environment to its end; stdout and stderr captured.
/// `stdout_pipe_lines`: stdout goes to a pipe of which the test reads that many lines and then closes.
Finished run_client(const Sandbox& sandbox, std::vector<std::string> args, int stdout_pipe_lines = -1,
                    std::string* piped = nullptr) {
    // With the default negative count the shared run_process helper runs the client to its end
    // with both streams captured; any count of zero or more switches stdout to a pipe that this
    // test reads itself.
    if (stdout_pipe_lines < 0) return run_process(sandbox, CW_CLI_BINARY, std::move(args));
    Process client(sandbox, CW_CLI_BINARY, std::move(args), {}, Stdout::Pipe);
    // The lines are read before waiting. A streaming client keeps writing, so it only gets to end
    // once its reader has taken those lines and gone away.
    std::string text = client.read_lines(stdout_pipe_lines);
    if (piped != nullptr) *piped = std::move(text);
    // If wait() yields nothing, a value-initialised Finished is returned, so the caller still gets
    // an object to compare.
    const auto finished = client.wait();
    return finished ? *finished : Finished{};
}

// Prefixes the payload with its length as four big-endian bytes, the same layout answer() decodes.
// For example, a 300-byte payload gets the bytes 0x00 0x00 0x01 0x2C in front of it. Only the low
// 32 bits of the size are kept.
std::string frame(const std::string& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
    return out + payload;
}

// Builds a success envelope. `response` is spliced in raw, so it must already be JSON object text.
// `correlation` must equal the id the client sent: each fresh client numbers its first request 1,
// as the recorded requests below show.
std::string ok(int correlation, const std::string& response) {
    return frame(R"({"correlation_id":)" + std::to_string(correlation) +
                 R"(,"result":{"kind":"ok","response":)" + response + "}}");
}

// Builds an error envelope with `code` and `message` inserted without escaping, so neither may
// contain a quote or a backslash if the frame is to stay valid JSON.
std::string err(int correlation, const std::string& code, const std::string& message) {
    return frame(R"({"correlation_id":)" + std::to_string(correlation) +
                 R"(,"result":{"kind":"err","error":{"code":")" + code + R"(","message":")" + message +
                 R"("}}})");
}

/// A stand-in daemon on the sandbox socket: answers every health probe, and each other request with
/// the next scripted reply (raw bytes, possibly no frame at all), holding the connection until one is
/// scripted; records the other requests.
class FakeDaemon {
  public:
    // Sets everything up before the serving thread starts, so serve() sees a finished listener_. A
    // failed socket, bind or listen is recorded in bound_ instead of thrown; tests assert bound()
    // first.
    explicit FakeDaemon(const std::string& socket_path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and at most size-1 bytes are copied, so the path stays
        // NUL-terminated even when it is cut short.
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(socket_path.c_str());
        // The unlink just before this removes a file left at the path, because bind on an existing
        // path fails.
        bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ ends both the accept loop and an answer() waiting for a script. The thread is
    // joined before the listener is closed, so it never polls a closed descriptor.
    ~FakeDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    bool bound() const { return bound_; }

    // Queues one raw reply. Non-health requests take replies in FIFO order, one each. An empty
    // string means the connection is closed with nothing written.
    void script(std::string reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    // Returns a copy taken under the lock, so the test thread can inspect it while the serving
    // thread is still appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Loops over short reads until `size` bytes arrive. It returns false on end of stream (0) or
    // on any read error (-1), so a client that hangs up mid-frame gets no answer.
    static bool read_exact(int fd, char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::read(fd, data, size);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Serves one connection at a time, each to completion, so a second client waits in the listen
    // backlog. The 20 ms poll timeout bounds how long a set stop_ goes unnoticed when nobody
    // connects.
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

    // Handles exactly one request frame per connection; serve() closes the descriptor afterwards.
    void answer(int fd) {
        char prefix[4];
        if (!read_exact(fd, prefix, 4)) return;
        // The unsigned char casts keep bytes of 0x80 and above from sign-extending before the
        // shift. The result is the big-endian length that frame() writes.
        const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[0])) << 24) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[1])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[2])) << 8) |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[3]));
        std::string payload(n, '\0');
        if (!read_exact(fd, payload.data(), n)) return;
        std::string reply;
        // Health probes are recognised by substring and answered at once with correlation 0. They
        // are neither recorded nor allowed to consume a scripted reply, so the queue lines up with
        // the commands' real requests only.
        if (payload.find(R"("method":"health")") != std::string::npos) {
            reply = ok(0, R"({"method":"health","uptime_secs":1,"idle_secs":0})");
        } else {
            // The request is recorded before waiting for a script. A test can therefore see a
            // request that is still in flight, which InterruptEndsAStreamCleanly relies on.
            std::unique_lock lock(mutex_);
            requests_.push_back(payload);
            // Nothing scripted: hold the connection, like a daemon waiting for events.
            while (replies_.empty()) {
                // On shutdown the held connection is closed with no reply at all.
                if (stop_) return;
                // The lock is dropped while sleeping so that script() and requests() on the test
                // thread are not blocked for the whole wait.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                lock.lock();
            }
            reply = std::move(replies_.front());
            replies_.pop_front();
        }
        // An empty reply writes nothing, so the client sees end of stream while reading the
        // length. The (void)! discards the write result without a warn_unused_result warning.
        if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
    }

    // Stays -1 only if socket() fails.
    int listener_ = -1;
    bool bound_ = false;
    // Atomic because the destructor sets it on the test thread while serve() and answer() read it
    // on the serving thread.
    std::atomic<bool> stop_{false};
    // Guards replies_ and requests_, which both threads touch.
    std::mutex mutex_;
    std::deque<std::string> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The common tail of every refusal. Each case prepends the program name and the command words.
const std::string kUnavailable =
    " unavailable: requires live daemon IPC; refusing to synthesize empty or not-found data.\n"
    "  reason   : EndpointBindFailed\n"
    "  detail   : endpoint unreachable; spawn disabled\n";

// With no daemon at all, each data command exits 69 with empty stdout and the refusal on stderr.
// The one exception is a bucket id with the wrong prefix, which fails its argument parse with
// status 2 and a parse message instead.
TEST(CliNoDaemon, EveryCommandRefusesAndNoneStartsADaemon) {
    Sandbox sandbox;
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"rules", "list"}, 69, "cinderwick: rules list" + kUnavailable},
        {{"rules", "show", "x"}, 69, "cinderwick: rules show" + kUnavailable},
        {{"buckets", "list"}, 69, "cinderwick: buckets list" + kUnavailable},
        {{"buckets", "show", "bkt_0123456789abcdef0123456789abcdef"},
         69,
         "cinderwick: buckets show" + kUnavailable},
        {{"buckets", "show", "job_0123456789abcdef0123456789abcdef"},
         2,
         "cinderwick: buckets show: invalid bucket id job_0123456789abcdef0123456789abcdef: could not parse "
         "identifier 'job_0123456789abcdef0123456789abcdef': expected prefix 'bkt' got 'job'\n"},
        {{"jobs"}, 69, "cinderwick: jobs" + kUnavailable},
        {{"probes"}, 69, "cinderwick: probes" + kUnavailable},
        {{"policy"}, 69, "cinderwick: policy" + kUnavailable},
        {{"audit"}, 69, "cinderwick: audit" + kUnavailable},
        {{"subscription-pull", "s"}, 69, "cinderwick: subscription-pull" + kUnavailable},
        {{"subscription-stream", "s"}, 69, "cinderwick: subscription-stream" + kUnavailable},
    };
    for (const auto& c : cases) {
        const Finished run = run_client(sandbox, c.argv);
        // The command word tags each failure, so a failing case can be identified in the loop.
        EXPECT_EQ(run.status, c.status) << c.argv.front();
        EXPECT_EQ(run.out, "") << c.argv.front();
        EXPECT_EQ(run.err, c.err) << c.argv.front();
    }

    // status is the exception: it still writes its full report to stdout with empty stderr, and
    // exits 1 because the daemon is unavailable.
    const Finished status = run_client(sandbox, {"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.err, "");
    EXPECT_EQ(status.out,
              "cinderwick status:\n"
              "  version       : 0.1.46\n"
              "  endpoint      : " +
                  sandbox.socket() +
                  "\n"
                  "  daemon        : unavailable\n"
                  "  pid           : -\n"
                  "  log_path      : " +
                  sandbox.data_dir() +
                  "/logs/cinderwickd.log\n"
                  "  state_dir     : " +
                  sandbox.data_dir() + "\n");
    // Neither the socket nor the data directory exists after all these runs, so none of them
    // started a daemon or created state.
    EXPECT_FALSE(std::filesystem::exists(sandbox.socket()));
    EXPECT_FALSE(std::filesystem::exists(sandbox.data_dir()));
}

// Parser outcomes. A bare invocation exits 2 with usage on stderr. -V and help exit 0 with their
// text on stdout. A non-numeric --limit exits 2 with the number parser's message.
TEST(CliUsage, ParserOutcomesOfTheProgram) {
    Sandbox sandbox;
    const Finished bare = run_client(sandbox, {});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_TRUE(bare.err.starts_with("Cinderwick admin CLI\n")) << bare.err;
    const Finished version = run_client(sandbox, {"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "cinderwick 0.1.46\n");
    const Finished help = run_client(sandbox, {"help", "rules"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Rule registry inspection\n")) << help.out;
    const Finished bad = run_client(sandbox, {"audit", "--limit", "ten"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("invalid digit found in string"), std::string::npos) << bad.err;
}

// Each case scripts one reply and then runs one command. Replies are consumed in FIFO order, so
// the i-th reply answers the i-th command. Daemon error codes come out in CamelCase, for example
// rule_not_found as RuleNotFound.
TEST(CliFakeDaemon, ErrorRepliesAndBrokenExchanges) {
    Sandbox sandbox;
    FakeDaemon daemon(sandbox.socket());
    ASSERT_TRUE(daemon.bound());
    struct Case {
        std::vector<std::string> argv;
        std::string reply;
        int status;
        std::string err_prefix;
    };
    // The cases cover a daemon error, a reply of the wrong variant, a closed connection, a
    // correlation id of 0 against the client's 1, an empty payload that fails to decode, and a
    // bare length prefix over the client's limit, as the expected message states.
    const std::vector<Case> cases = {
        {{"rules", "show", "nope"},
         err(1, "rule_not_found", "rule 'nope' not found"),
         1,
         "cinderwick: rules show failed: RuleNotFound: rule 'nope' not found\n"},
        {{"policy"},
         ok(1, R"({"method":"health","uptime_secs":1})"),
         1,
         "cinderwick: policy failed: Internal: daemon returned an unexpected response variant for "
         "policy_status\n"},
        {{"jobs"}, "", 1, "cinderwick: jobs failed: Internal: transport: read length: early eof\n"},
        {{"audit"},
         err(0, "malformed_json", "decode: bad"),
         1,
         "cinderwick: audit failed: Internal: transport: correlation mismatch: expected 1 got 0\n"},
        {{"probes"}, frame(""), 1, "cinderwick: probes failed: Internal: transport: decode: "},
        {{"rules", "list"},
         std::string("\x00\x04\x00\x01", 4),
         1,
         "cinderwick: rules list failed: Internal: transport: frame 262145 bytes > MAX_FRAME_BYTES 262144\n"},
        {{"subscription-stream", "gone"},
         err(1, "unknown_subscription", "unknown subscription gone"),
         1,
         "cinderwick: subscription-stream failed: UnknownSubscription: unknown subscription gone\n"},
    };
    for (const auto& c : cases) {
        daemon.script(c.reply);
        const Finished run = run_client(sandbox, c.argv);
        // Every failure exits 1 with nothing on stdout. Only the start of stderr is compared,
        // because the decode message continues past the given prefix.
        EXPECT_EQ(run.status, c.status) << c.argv.front();
        EXPECT_EQ(run.out, "") << c.argv.front();
        EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    }
    const auto requests = daemon.requests();
    // Exactly one recorded request per case: health probes are not recorded, and each command sent
    // one other request.
    ASSERT_EQ(requests.size(), cases.size());
    EXPECT_EQ(requests[0],
              R"({"correlation_id":1,"request":{"method":"registry_get","params":{"rule_id":"nope"}}})");
    EXPECT_EQ(requests[1], R"({"correlation_id":1,"request":{"method":"policy_status"}})");
    // A plain audit command asks from cursor 0 with a limit of 50.
    EXPECT_EQ(requests[3],
              R"({"correlation_id":1,"request":{"method":"audit_since","params":{"cursor":0,"limit":50}}})");
}

// The daemon's own error replies pass through with their code and message, whatever the message says:
// a daemon that could not frame its reply, or could not read or encode something, is not a failure of
// this side's exchange.
TEST(CliFakeDaemon, DaemonErrorRepliesKeepTheirCodeWhateverTheirText) {
    Sandbox sandbox;
    FakeDaemon daemon(sandbox.socket());
    ASSERT_TRUE(daemon.bound());
    const struct {
        std::string code;
        std::string message;
        std::string line;
    } cases[] = {
        {"frame_too_large", "payload 300000 bytes > MAX_FRAME_BYTES 262144",
         "FrameTooLarge: payload 300000 bytes > MAX_FRAME_BYTES 262144"},
        {"frame_too_large", "frame 262145 bytes > MAX_FRAME_BYTES 262144",
         "FrameTooLarge: frame 262145 bytes > MAX_FRAME_BYTES 262144"},
        {"malformed_json", "decode: EOF while parsing a value",
         "MalformedJson: decode: EOF while parsing a value"},
        {"internal", "serialize: path is not UTF-8", "Internal: serialize: path is not UTF-8"},
        {"internal", "decode: store row", "Internal: decode: store row"},
    };
    // The same command runs every time; only the daemon's code and message change. The CLI prints
    // them as "Code: message" after the command prefix and exits 1.
    for (const auto& c : cases) {
        daemon.script(err(1, c.code, c.message));
        const Finished run = run_client(sandbox, {"rules", "show", "big.rule"});
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "cinderwick: rules show failed: " + c.line + "\n");
    }
    // One recorded request per case, five in all.
    EXPECT_EQ(daemon.requests().size(), std::size(cases));
}

// Builds a pull reply holding events with seq 1 to `events`; zero events gives an empty list. Only
// `lagged` varies, and truncated is always false. Entry i is exactly the JSON that event_line(i)
// prints, for example seq 2 with an event id ending in 2.
std::string pull_reply(int correlation, int events, bool lagged) {
    std::string list;
    for (int i = 1; i <= events; ++i) {
        if (i > 1) list += ",";
        list +=
            R"({"bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":)" + std::to_string(i) +
            R"(,"event":{"event_id":"evt_0123456789abcdef0123456789abcde)" + std::to_string(i) +
            R"(","bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":)" + std::to_string(i) +
            R"(,"timestamp":"2026-12-15T10:00:00Z","severity":"high","kind":"panic","summary":"boom","source":{"probe_id":"prb_0123456789abcdef0123456789abcdef","source_type":"process","stream":"stderr"}}})";
    }
    // The reply carries the subscription_pull variant, so the client accepts it for both pull and
    // stream commands.
    return ok(correlation, R"({"method":"subscription_pull","events":[)" + list +
                               R"(],"liveness":[],"lagged":)" + (lagged ? "true" : "false") +
                               R"(,"truncated":false})");
}

// The exact stdout line the client is expected to write for one pulled entry: the entry's JSON on
// a single line, followed by a newline.
std::string event_line(int seq) {
    return R"({"bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":)" + std::to_string(seq) +
           R"(,"event":{"event_id":"evt_0123456789abcdef0123456789abcde)" + std::to_string(seq) +
           R"(","bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":)" + std::to_string(seq) +
           R"(,"timestamp":"2026-12-15T10:00:00Z","severity":"high","kind":"panic","summary":"boom","source":{"probe_id":"prb_0123456789abcdef0123456789abcdef","source_type":"process","stream":"stderr"}}})"
           "\n";
}

TEST(CliFakeDaemon, SubscriptionPullAndStream) {
    Sandbox sandbox;
    FakeDaemon daemon(sandbox.socket());
    ASSERT_TRUE(daemon.bound());

    daemon.script(pull_reply(1, 2, true));
    // The pull carries timeout_ms 1 in requests[0], so a requested 0 ms is sent as 1.
    const Finished pull = run_client(sandbox, {"subscription-pull", "s1", "--timeout-ms", "0"});
    EXPECT_EQ(pull.status, 0);
    EXPECT_EQ(pull.out, event_line(1) + event_line(2));
    // Events go to stdout one per line; the lagged and truncated flags of the reply go to stderr.
    EXPECT_EQ(pull.err, "cinderwick: subscription-pull: lagged=true truncated=false\n");

    // Empty pull, then five events of which --max 3 are written; that reply's lagged flag is not shown.
    daemon.script(pull_reply(1, 0, true));
    daemon.script(pull_reply(2, 5, true));
    // The stream keeps pulling after an empty reply. It stops once three events are written, even
    // though the second reply held five.
    const Finished stream = run_client(sandbox, {"subscription-stream", "s1", "--max", "3"});
    EXPECT_EQ(stream.status, 0);
    EXPECT_EQ(stream.out, event_line(1) + event_line(2) + event_line(3));
    // This lagged=true comes from the first, empty pull's reply.
    EXPECT_EQ(stream.err, "cinderwick: subscription-stream: lagged=true truncated=false\n");

    // A reader that goes away after one line ends the stream with 1, not with a signal.
    for (int pull = 1; pull <= 64; ++pull) daemon.script(pull_reply(pull, 1, false));
    std::string piped;
    const Finished closed = run_client(sandbox, {"subscription-stream", "s1"}, 1, &piped);
    EXPECT_EQ(piped, event_line(1));
    // A reader that is gone ends the stream with status 1 and an empty stderr.
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "");

    const auto requests = daemon.requests();
    // Only a lower bound is checked, because how many pulls the piped stream sent before noticing
    // depends on timing.
    ASSERT_GE(requests.size(), 5u);
    EXPECT_EQ(
        requests[0],
        R"({"correlation_id":1,"request":{"method":"subscription_pull","params":{"sub_id":"s1","timeout_ms":1}}})");
    // Without --timeout-ms the stream sends 8000, and --max 3 travels as max. The second pull of
    // the same client carries correlation 2.
    EXPECT_EQ(
        requests[1],
        R"({"correlation_id":1,"request":{"method":"subscription_pull","params":{"sub_id":"s1","max":3,"timeout_ms":8000}}})");
    EXPECT_EQ(
        requests[2],
        R"({"correlation_id":2,"request":{"method":"subscription_pull","params":{"sub_id":"s1","max":3,"timeout_ms":8000}}})");
}

// After the one scripted reply the queue is empty, so answer() holds the second pull's connection
// open. SIGINT must then end the client with status 0, keeping the event it had already written.
// The fake daemon's destructor releases the held connection.
TEST(CliFakeDaemon, InterruptEndsAStreamCleanly) {
    Sandbox sandbox;
    FakeDaemon daemon(sandbox.socket());
    ASSERT_TRUE(daemon.bound());
    daemon.script(pull_reply(1, 1, false));  // then the next pull gets no answer and waits
    Process client(sandbox, CW_CLI_BINARY, {"subscription-stream", "s1"});
    // Wait until the second pull is in flight (a hang guard, not a timing check).
    for (int i = 0; i < 1000 && daemon.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly two requests: the first pull and the held one, with no retry.
    ASSERT_EQ(daemon.requests().size(), 2u);
    client.signal(SIGINT);
    const auto finished = client.wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->status, 0);
    EXPECT_EQ(finished->out, event_line(1));
}

TEST(CliRealDaemon, InspectionCommands) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    // Health comes first; the pid-file wait that follows only bounds the delay at 500 × 10 ms.
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    // The pid file is written after the first health answer.
    for (int i = 0;
         i < 500 && !std::filesystem::exists(std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid");
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Finished status = run_client(sandbox, {"status"});
    EXPECT_EQ(status.status, 0);
    // The running report shows the daemon's pid right after the daemon line, followed by a
    // daemon_version line.
    EXPECT_NE(status.out.find("  daemon        : running\n  pid           : " + std::to_string(daemon.pid()) +
                              "\n  daemon_version: "),
              std::string::npos)
        << status.out;

    const Finished policy = run_client(sandbox, {"policy"});
    EXPECT_EQ(policy.status, 0) << policy.err;
    EXPECT_TRUE(policy.out.starts_with("policy status:\n  profile                        : ")) << policy.out;
    // Six newlines: the header plus five field lines.
    EXPECT_EQ(std::count(policy.out.begin(), policy.out.end(), '\n'), 6);

    const Finished rules = run_client(sandbox, {"rules", "list"});
    EXPECT_EQ(rules.status, 0) << rules.err;
    EXPECT_TRUE(rules.out.starts_with(
        "RULE_ID                      VERSION SEVERITY  EVENT_KIND             SCOPE\n"));
    // Start of the first data row. When the list holds only its header, this equals the output
    // size and the show check is skipped.
    const auto second_line = rules.out.find('\n') + 1;
    if (second_line < rules.out.size()) {
        // The rule id is the row's text up to its first space.
        const std::string id = rules.out.substr(second_line, rules.out.find(' ', second_line) - second_line);
        const Finished show = run_client(sandbox, {"rules", "show", id});
        EXPECT_EQ(show.status, 0) << show.err;
        EXPECT_TRUE(show.out.starts_with("rule " + id + ":\n  version       : ")) << show.out;
    }
    // An id the registry lacks fails with status 1 and RuleNotFound on stderr.
    const Finished missing = run_client(sandbox, {"rules", "show", "no.such.rule"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("cinderwick: rules show failed: RuleNotFound: ")) << missing.err;

    const Finished buckets = run_client(sandbox, {"buckets", "list"});
    const Finished jobs = run_client(sandbox, {"jobs"});
    const Finished probes = run_client(sandbox, {"probes"});
    EXPECT_EQ(buckets.status, 0) << buckets.err;
    EXPECT_EQ(jobs.status, 0) << jobs.err;
    EXPECT_EQ(probes.status, 0) << probes.err;
    EXPECT_TRUE(jobs.out.starts_with("runtime jobs:\n  command_jobs       : 0\n")) << jobs.out;
    // The jobs report ends with a blank line and then exactly the buckets list output, so it
    // embeds that table.
    EXPECT_TRUE(jobs.out.ends_with("\n" + buckets.out)) << jobs.out;
    // A fresh daemon has no probes, so the table is only its header.
    EXPECT_EQ(probes.out,
              "KIND       JOB_ID                               BUCKET_ID                              FRAMES "
              "  EVENTS\n");

    const Finished unknown_bucket =
        run_client(sandbox, {"buckets", "show", "bkt_0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(unknown_bucket.status, 1);
    EXPECT_TRUE(unknown_bucket.err.starts_with("cinderwick: buckets show failed: BucketNotFound: "))
        << unknown_bucket.err;

    const std::string audit_header =
        "AUDIT_ID TIMESTAMP                 ACTION                       SUBJECT                  DECISION   "
        "PROFILE\n";
    const Finished audit = run_client(sandbox, {"audit", "--limit", "1"});
    EXPECT_EQ(audit.status, 0) << audit.err;
    // Audit ids are right-aligned in an 8-wide column, and the first row has id 1.
    EXPECT_TRUE(audit.out.starts_with(audit_header + "       1 ")) << audit.out;
    // The header plus one row.
    EXPECT_EQ(std::count(audit.out.begin(), audit.out.end(), '\n'), 2);
    const Finished more = run_client(sandbox, {"audit"});
    // The default page begins with the same row as the one-row page, so paging starts from the
    // log's first row either way.
    EXPECT_TRUE(more.out.starts_with(audit.out)) << more.out;

    // An id that names no subscription fails with UnknownSubscription.
    const Finished pull = run_client(sandbox, {"subscription-pull", "00000000-0000-0000-0000-000000000000"});
    EXPECT_EQ(pull.status, 1);
    EXPECT_EQ(pull.out, "");
    EXPECT_TRUE(pull.err.starts_with("cinderwick: subscription-pull failed: UnknownSubscription: "))
        << pull.err;

    daemon.signal(SIGTERM);
    ASSERT_TRUE(daemon.wait());
    const Finished after = run_client(sandbox, {"jobs"});
    // Once the daemon has exited, commands are refused with 69 again, as with no daemon.
    EXPECT_EQ(after.status, 69);
}

// A pipe name is shown with the socket it stands for, where a person reads it (the status report, the
// log); the pid file keeps the name alone, as its readers expect.
TEST(CliRealDaemon, APipeNameIsShownWithItsSocket) {
    Sandbox sandbox;
    // The sandbox directory name makes the pipe name unique to this run.
    const std::string name = "cw-e2e-" + sandbox.root().filename().string();
    // The literal is escaped for C++, so the value begins with two backslashes, then ".", "pipe"
    // and the name, each separated by one backslash.
    const std::string pipe = "\\\\.\\pipe\\" + name;
    // CW_SOCKET overrides the endpoint for both the client and the daemon started below.
    const std::map<std::string, std::string> env{{"CW_SOCKET", pipe}};
    const std::string line = "  endpoint      : " + pipe + " (socket ";

    const Finished before = run_process(sandbox, CW_CLI_BINARY, {"status"}, env);
    // Even with no daemon, status shows the socket that the pipe name maps to, and exits 1.
    EXPECT_EQ(before.status, 1);
    const auto at = before.out.find(line);
    ASSERT_NE(at, std::string::npos) << before.out;
    // Takes the text between "(socket " and the ")" that ends the endpoint line.
    const std::string socket =
        before.out.substr(at + line.size(), before.out.find(")\n", at) - at - line.size());
    // The socket file is named after the pipe name with a .sock suffix.
    EXPECT_TRUE(socket.ends_with("/" + name + ".sock")) << socket;

    Daemon daemon(sandbox, {"start"}, env);
    // The path shown is the one the daemon serves.
    ASSERT_TRUE(wait_for_health(socket)) << sandbox.log_text();
    const auto pid_file = std::filesystem::path(sandbox.data_dir()) / "cinderwickd.pid";
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Finished running = run_process(sandbox, CW_CLI_BINARY, {"status"}, env);
    EXPECT_EQ(running.status, 0);
    // With the daemon running, the endpoint line keeps the same socket and is followed by the
    // running line.
    EXPECT_NE(running.out.find(line + socket + ")\n  daemon        : running\n"), std::string::npos)
        << running.out;
    // The daemon's log shows the same pipe-to-socket pair at INFO level.
    EXPECT_NE(sandbox.log_text().find(" INFO binding named pipe at " + pipe + " (socket " + socket + ")\n"),
              std::string::npos)
        << sandbox.log_text();
    // The pid file stores only the pipe name. JSON escaping doubles each backslash, which is why
    // the raw search text starts with four.
    EXPECT_NE(read_text(pid_file).find(R"("endpoint": "\\\\.\\pipe\\)" + name + "\""), std::string::npos)
        << read_text(pid_file);
    // Shutdown goes through the socket the status report named.
    call(socket, "shutdown");
    EXPECT_TRUE(daemon.wait().has_value());
}

// A page of the audit log says on standard error when rows follow it, and the cursor the next page
// starts from; the table itself is unchanged.
TEST(CliRealDaemon, AuditSaysWhenMoreRowsFollow) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket()));
    // The exact stderr note for a page cut short after audit id `id`; for id 1 it names cursor 1
    // as where the next page starts.
    const auto note = [](std::uint64_t id) {
        const std::string n = std::to_string(id);
        return "cinderwick: audit: more rows follow audit id " + n +
               " (this command shows the log from its first row; the daemon's audit_since request with "
               "cursor " +
               n + " reads the next page)\n";
    };
    // Reads the 8-character id column at the start of each line after the first newline, so the
    // header is skipped. The check on at+1 stops at the final newline.
    const auto rows_of = [](const std::string& table) {
        std::vector<std::uint64_t> ids;
        for (std::size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size();
             at = table.find('\n', at + 1))
            ids.push_back(std::stoull(table.substr(at + 1, 8)));
        return ids;
    };

    // The whole log in one page: nothing follows it (the row of the request itself, stored before
    // the answer, is not counted).
    const Finished whole = run_client(sandbox, {"audit", "--limit", "10000"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    // A one-row page returns id 1 and prints the note naming 1.
    const Finished first = run_client(sandbox, {"audit", "--limit", "1"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(rows_of(first.out), std::vector<std::uint64_t>{1});
    EXPECT_EQ(first.err, note(1));

    // Each matching line leaves a row: 2,000 of them are more than one reply's frame holds.
    std::string status;
    // The command prints 2,000 lines prefixed "MARK ", and the inline keyword rule matches each
    // one.
    const std::string started = serving.call(
        "command_start_combed",
        R"({"argv":)" + script_argv(sandbox, "flood", "seq 1 2000 | sed 's/^/MARK /'") +
            R"(,"rules":[{"id":"mark","version":1,"kind":"keyword","status":"active","severity":"high",)"
            R"("event_kind":"mark","keywords":["MARK"],"captures":[],"summary_template":"${line}","tags":[],)"
            R"("redact":[],"context_hint":{"before_lines":0,"after_lines":0},"examples":[]}]})");
    const std::string job = capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re");
    ASSERT_FALSE(job.empty()) << started;
    // Polls for up to 1200 × 25 ms, 30 s in all, until the job reports exited.
    for (int i = 0; i < 1200 && status.find(R"("state":"exited")") == std::string::npos; ++i) {
        status = serving.call("command_status", R"({"job_id":")" + job + R"("})");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(status.find(R"("state":"exited")"), std::string::npos) << status;
    // The limit exceeds the number of rows, yet the page is cut short by the reply's size rather
    // than by the limit.
    const Finished page = run_client(sandbox, {"audit", "--limit", "20000"});
    EXPECT_EQ(page.status, 0) << page.err;
    const auto ids = rows_of(page.out);
    ASSERT_FALSE(ids.empty());
    EXPECT_LT(ids.size(), 2000u);
    // The last id equals the row count, so the page holds ids 1 to n with no gap, and the note
    // names n.
    EXPECT_EQ(ids.back(), ids.size());
    EXPECT_EQ(page.err, note(ids.back()));
    // The cursor it names reads on from the next row.
    const std::string next =
        serving.call("audit_since", R"({"cursor":)" + std::to_string(ids.back()) + R"(,"limit":1})");
    // Reading from the named cursor returns the row with id n+1.
    EXPECT_NE(next.find(R"("audit_id":)" + std::to_string(ids.back() + 1) + ","), std::string::npos) << next;
}

/// `text` padded with spaces to `width` characters on the right (`left`) or on the left.
std::string pad(const std::string& text, std::size_t width, bool left = true) {
    // For example, pad("7", 3, false) gives "  7". Text already at or over `width` comes back
    // unchanged.
    const std::string fill(text.size() < width ? width - text.size() : 0, ' ');
    return left ? text + fill : fill + text;
}

/// A daemon with known contents: an active global keyword rule, a command that printed two matching
/// lines and exited, a live watch of a file with one matching line, and the audit rows of all that.
class KnownContents : public ::testing::Test {
  protected:
    Sandbox sandbox;
    std::optional<Daemon> daemon;
    // Ids captured in SetUp from the daemon's replies and compared byte for byte by the tests.
    std::string job, command_bucket, watch, watch_bucket;

    std::string socket() const { return sandbox.socket(); }

    // A failed ASSERT here ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        daemon.emplace(sandbox, std::vector<std::string>{"start"});
        ASSERT_TRUE(wait_for_health(socket()));
        const std::string rule =
            R"({"id":"e2e.cli-mark","version":1,"kind":"keyword","status":"active","severity":"high",)"
            R"("event_kind":"cli_mark","stream":null,"description":"marks of the fixture","pattern":null,)"
            R"("keywords":["CLIMARK"],"summary_template":"mark ${line}","rate_limit_per_min":null})";
        // The upsert answer must report version 1, and activation with global scope must mention
        // jobs_rebound.
        ASSERT_NE(call(socket(), "registry_upsert", R"({"definition":)" + rule + "}").find(R"("version":1)"),
                  std::string::npos);
        ASSERT_NE(
            call(socket(), "registry_activate", R"({"rule_id":"e2e.cli-mark","scope":{"kind":"global"}})")
                .find("jobs_rebound"),
            std::string::npos);

        const auto script = sandbox.root() / "marks";
        // Two of the script's three output lines contain the keyword CLIMARK.
        std::ofstream(script) << "#!/bin/sh\necho 'CLIMARK one'\necho plain\necho 'CLIMARK two'\n";
        // owner_all makes the script executable, so it can be run as argv[0].
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const std::string started =
            call(socket(), "command_start_combed", R"({"argv":[")" + script.string() + R"("]})");
        job = capture(started, R"re("job_id":"(job_[0-9a-f]{32})")re");
        command_bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
        ASSERT_FALSE(job.empty()) << started;
        std::string status;
        // Waits up to 30 s for the command to exit, so that all its events are stored before the
        // checks.
        for (int i = 0; i < 1200 && status.find(R"("state":"exited")") == std::string::npos; ++i) {
            status = call(socket(), "command_status", R"({"job_id":")" + job + R"("})");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_NE(status.find(R"("state":"exited")"), std::string::npos) << status;

        const auto watched = sandbox.root() / "watched.log";
        // One of the file's two lines contains the keyword. follow_from_beginning makes the watch
        // read lines already in the file.
        std::ofstream(watched) << "starting\nCLIMARK watched\n";
        const std::string watching =
            call(socket(), "file_watch_start",
                 R"({"path":")" + watched.string() + R"(","follow_from_beginning":true})");
        // The watch id carries the job_ prefix.
        watch = capture(watching, R"re("watch_id":"(job_[0-9a-f]{32})")re");
        watch_bucket = capture(watching, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
        ASSERT_FALSE(watch.empty()) << watching;
        std::string summary;
        // Waits until the watch bucket holds its one event.
        for (int i = 0; i < 1200 && summary.find(R"("event_count":1)") == std::string::npos; ++i) {
            summary = call(socket(), "bucket_summary", R"({"bucket_id":")" + watch_bucket + R"("})");
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_NE(summary.find(R"("event_count":1)"), std::string::npos) << summary;
    }
    // Shuts down by request only when the daemon is still running, and waits for its exit.
    void TearDown() override {
        if (daemon && daemon->running()) {
            call(socket(), "shutdown");
            daemon->wait();
        }
    }
};

TEST_F(KnownContents, InspectionOutputsToTheByte) {
    const std::string rules_header =
        "RULE_ID                      VERSION SEVERITY  EVENT_KIND             SCOPE\n";
    const std::string buckets_header =
        "BUCKET_ID                                HEAD     TAIL   EVENTS  DROPPED\n";
    const std::string probes_header =
        "KIND       JOB_ID                               BUCKET_ID                              FRAMES   "
        "EVENTS\n";
    // A bucket id is 36 characters ("bkt_" plus 32 hex), so its pad adds nothing. Head, tail and
    // count sit right-aligned in 8-wide columns, and the dropped column is always 0.
    const auto bucket_row = [&](const std::string& id, int head, int tail, int events) {
        return pad(id, 36) + " " + pad(std::to_string(head), 8, false) + " " +
               pad(std::to_string(tail), 8, false) + " " + pad(std::to_string(events), 8, false) +
               "        0\n";
    };
    // Expects head_seq 1 and tail_seq equal to the event count; only the low and high severity
    // counts vary.
    const auto histogram = [](const std::string& id, int events, int low, int high) {
        return "bucket " + id + ":\n  head_seq      : 1\n  tail_seq      : " + std::to_string(events) +
               "\n  event_count   : " + std::to_string(events) +
               "\n  dropped_count : 0\n  by_severity   :\n    trace    : 0\n    debug    : 0\n    info     : "
               "0\n"
               "    low      : " +
               std::to_string(low) + "\n    medium   : 0\n    high     : " + std::to_string(high) +
               "\n    critical : 0\n";
    };
    // The command: three lines, two marks and its exit (low); the watch: two lines, one mark.
    const std::string probe_rows = "command    " + job + " " + command_bucket + "        3        3\n" +
                                   "file_watch " + watch + " " + watch_bucket + "        2        1\n";

    // The buckets in the daemon's order: ours and the empty one the start-up self-check leaves.
    const Finished buckets = run_client(sandbox, {"buckets", "list"});
    ASSERT_EQ(buckets.status, 0) << buckets.err;
    std::vector<std::string> order;
    // Collects the ids of rows that start with bkt_, in the daemon's own order; the header never
    // matches.
    for (std::size_t at = buckets.out.find("\nbkt_"); at != std::string::npos;
         at = buckets.out.find("\nbkt_", at + 1))
        order.push_back(buckets.out.substr(at + 1, 36));
    ASSERT_EQ(order.size(), 3u) << buckets.out;
    std::string bucket_rows;
    for (const auto& id : order) {
        // The bucket that is neither ours is expected empty, with head, tail and count all 0.
        bucket_rows += id == command_bucket ? bucket_row(id, 1, 3, 3)
                       : id == watch_bucket ? bucket_row(id, 1, 1, 1)
                                            : bucket_row(id, 0, 0, 0);
    }
    EXPECT_EQ(buckets.out, buckets_header + bucket_rows);
    EXPECT_EQ(buckets.err, "");

    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"rules", "list"},
         rules_header + "e2e.cli-mark                       1 high      cli_mark               global\n"},
        {{"rules", "show", "e2e.cli-mark"},
         "rule e2e.cli-mark:\n  version       : 1\n  status        : Active\n  kind          : Keyword\n"
         "  severity      : high\n  event_kind    : cli_mark\n  description   : marks of the fixture\n"
         "  keywords      : CLIMARK\n  summary       : mark ${line}\n"},
        {{"buckets", "show", command_bucket}, histogram(command_bucket, 3, 1, 2)},
        {{"buckets", "show", watch_bucket}, histogram(watch_bucket, 1, 0, 1)},
        {{"probes"}, probes_header + probe_rows},
        {{"jobs"},
         "runtime jobs:\n  command_jobs       : 1\n  pty_jobs           : 0\n  file_watches       : 1\n"
         "  bucket_count       : 3\n  active_rules_count : 1\n\n" +
             probes_header + probe_rows + "\n" + buckets_header + bucket_rows},
    };
    for (const auto& c : cases) {
        const Finished got = run_client(sandbox, c.args);
        EXPECT_EQ(got.status, 0) << c.args[0] << ": " << got.err;
        EXPECT_EQ(got.out, c.out) << c.args[0];
        EXPECT_EQ(got.err, "") << c.args[0];
    }

    // The audit page against the rows the daemon itself lists: every row written whole, oldest first.
    const std::string since = call(socket(), "audit_since", R"({"cursor":0,"limit":1000})");
    const auto parsed = json::parse(since);
    ASSERT_TRUE(parsed) << since;
    const json::Value* rows = parsed->find("result")->find("response")->find("rows");
    ASSERT_TRUE(rows != nullptr && rows->is_array()) << since;
    std::string table =
        "AUDIT_ID TIMESTAMP                 ACTION                       SUBJECT                  DECISION   "
        "PROFILE\n";
    // Rebuilds the table the CLI should print: id right-aligned to 8, then timestamp, action,
    // subject and decision left-aligned to 25, 28, 24 and 10, and the profile or "-" when it is
    // absent.
    for (const auto& row : rows->as_array()) {
        const json::Value* profile = row.find("profile");
        table += pad(std::to_string(row.find("audit_id")->as_unsigned()), 8, false) + " " +
                 pad(row.find("timestamp")->as_string(), 25) + " " +
                 pad(row.find("action")->as_string(), 28) + " " + pad(row.find("subject")->as_string(), 24) +
                 " " + pad(row.find("decision")->as_string(), 10) + " " +
                 (profile != nullptr ? profile->as_string() : "-") + "\n";
    }
    // The limit equals the count of rows already fetched, so the CLI page covers exactly those
    // rows, even though later requests add rows after them.
    const Finished audit = run_client(sandbox, {"audit", "--limit", std::to_string(rows->as_array().size())});
    EXPECT_EQ(audit.status, 0) << audit.err;
    EXPECT_EQ(audit.out, table);
    // What the fixture did is in it: the command and the watch, each with its policy decision.
    EXPECT_NE(table.find(" command_start                " + job + " allow      developer_local\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(" file_watch_start             " + watch + " allow      developer_local\n"),
              std::string::npos)
        << table;
    // allow_with_audit is longer than the 10-character column, so pad leaves it as is, and a
    // single space separates it from the profile.
    EXPECT_NE(
        table.find(
            " registry_activate            e2e.cli-mark             allow_with_audit developer_local\n"),
        std::string::npos)
        << table;
}

}  // namespace
}  // namespace cw::e2e
