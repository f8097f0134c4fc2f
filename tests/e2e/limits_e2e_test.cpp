// The daemon at the edges of what it is given: a low open-file limit, a database another process keeps
// locked, files far larger than anything it answers with.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The adapter gives up on a reply after 10 s; the daemon must answer well before that.
constexpr auto kClientPatience = 9s;

/// Another process's connection to the daemon's database holding the write lock until released.
class WriteLock {
  public:
    explicit WriteLock(const std::filesystem::path& db) {
        EXPECT_EQ(sqlite3_open(db.c_str(), &conn_), SQLITE_OK);
        EXPECT_EQ(sqlite3_busy_timeout(conn_, 5000), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(conn_);
    }
    ~WriteLock() { release(); }
    void release() {
        if (!conn_) return;
        EXPECT_EQ(sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(conn_);
        conn_ = nullptr;
    }

  private:
    sqlite3* conn_ = nullptr;
};

struct Timed {
    std::string reply;
    Clock::duration took{};
};

std::string rule_json(const std::string& id) {
    return R"({"id":")" + id +
           R"(","version":1,"kind":"keyword","status":"active","severity":"high","event_kind":"hit",)"
           R"("keywords":["MARK"],"captures":[],"summary_template":"${line}","tags":[],"redact":[],)"
           R"("context_hint":{"before_lines":0,"after_lines":0},"examples":[]})";
}

TEST(LockedStore, RequestsAreAnsweredInBoundedTimeWhileAnotherProcessHoldsTheWriteLock) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string upserted =
        serving.call("registry_upsert", R"({"definition":)" + rule_json("e2e.locked") + "}");
    ASSERT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
    WriteLock lock(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db");

    // Eight plain audited requests, a command start (which waits for a row of its own before the
    // request's row), a registry write and an activation, all at once.
    struct Sent {
        std::string method;
        std::string params;
    };
    std::vector<Sent> sent(8, Sent{"policy_status", ""});
    sent.push_back({"command_start_combed", R"({"argv":["true"]})"});
    sent.push_back({"registry_upsert", R"({"definition":)" + rule_json("e2e.other") + "}"});
    sent.push_back({"registry_activate", R"({"rule_id":"e2e.locked","scope":{"kind":"global"}})"});
    std::vector<Timed> answers(sent.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        clients.emplace_back([&, i] {
            const auto started = Clock::now();
            answers[i].reply = serving.call(sent[i].method, sent[i].params);
            answers[i].took = Clock::now() - started;
        });
    }
    for (auto& client : clients) client.join();

    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(answers[i].took).count();
        EXPECT_LT(answers[i].took, kClientPatience) << sent[i].method << " answered after " << ms << " ms";
    }
    // A request whose row could not be stored still gets its handler's reply.
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_NE(answers[i].reply.find(R"("kind":"ok")"), std::string::npos) << answers[i].reply;
    EXPECT_NE(answers[8].reply.find(R"("job_id":"job_)"), std::string::npos) << answers[8].reply;
    // Writes that could not be stored say so, as store failures.
    for (std::size_t i : {9, 10}) {
        EXPECT_NE(answers[i].reply.find(R"("code":"internal")"), std::string::npos) << answers[i].reply;
        EXPECT_NE(answers[i].reply.find("sqlite error: database is locked"), std::string::npos)
            << answers[i].reply;
    }
    EXPECT_NE(answers[10].reply.find("held it past the store's busy wait"), std::string::npos)
        << answers[10].reply;

    // Still locked: the next request does not wait the whole bound again.
    {
        const auto started = Clock::now();
        const std::string again = serving.call("policy_status");
        EXPECT_LT(Clock::now() - started, 2s) << again;
    }

    // Once the lock is let go, rows are stored again and the writes go through.
    lock.release();
    const std::string second =
        serving.call("registry_upsert", R"({"definition":)" + rule_json("e2e.other") + "}");
    EXPECT_NE(second.find(R"("version":1)"), std::string::npos) << second;
    const std::string activated =
        serving.call("registry_activate", R"({"rule_id":"e2e.locked","scope":{"kind":"global"}})");
    EXPECT_NE(activated.find(R"("was_already_active":false)"), std::string::npos) << activated;
    const std::string audit = serving.call("audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"ipc_registry_upsert")"), 2u) << audit;
}

TEST(LockedStore, ARegistryWriteWaitsForALockHeldBrieflyAndIsStored) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    WriteLock lock(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db");
    std::thread release([&] {
        std::this_thread::sleep_for(1s);  // the other process's transaction, well inside the bound
        lock.release();
    });
    const std::string upserted =
        serving.call("registry_upsert", R"({"definition":)" + rule_json("e2e.brief") + "}");
    release.join();
    EXPECT_NE(upserted.find(R"("version":1)"), std::string::npos) << upserted;
}

TEST(LockedStore, RowsTheStoreCouldNotWriteAreCountedInTheLog) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    {
        WriteLock lock(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db");
        // Its rows (the bucket's, its own, the request's) wait out the store's busy wait and are dropped;
        // the start answers all the same.
        const std::string started = serving.call("command_start_combed", R"({"argv":["true"]})");
        EXPECT_NE(started.find(R"("job_id":"job_)"), std::string::npos) << started;
    }
    // The first drop is told at once; the ones after it within the minute in one line at its end.
    const std::string kLine = "audit rows dropped, the store could not write them: ";
    const auto deadline = Clock::now() + 30s;
    while (sandbox.log_text().find(kLine) == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const std::string log = sandbox.log_text();
    const std::string rows =
        capture(log, kLine + "([0-9]+); the last failure: sqlite error: database is locked");
    ASSERT_FALSE(rows.empty()) << log;
    EXPECT_GE(std::stoul(rows), 1u) << log;
    EXPECT_EQ(count_of(log, kLine), 1u) << log;
}

/// `cinderwickd start` under a shell that first sets its open-file limits.
class LimitedDaemon {
  public:
    LimitedDaemon(const Sandbox& sandbox, int soft, int hard)
        : sandbox_(sandbox),
          process_(sandbox, "/bin/sh",
                   {"-c",
                    "ulimit -Sn " + std::to_string(soft) + " && ulimit -Hn " + std::to_string(hard) +
                        " && exec \"$0\" start",
                    CW_DAEMON_BINARY}) {}
    ~LimitedDaemon() {
        if (!process_.running()) return;
        e2e::call(sandbox_.socket(), "shutdown");
        (void)process_.wait();
    }
    Process& process() { return process_; }
    /// The soft and hard "Max open files" of the daemon, as the kernel shows them.
    std::string open_files_limits() const {
        const std::string limits = read_text("/proc/" + std::to_string(process_.pid()) + "/limits");
        const auto line = limits.find("Max open files");
        if (line == std::string::npos) return "";
        std::istringstream fields(limits.substr(line + std::string_view("Max open files").size()));
        std::string soft;
        std::string hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }

  private:
    const Sandbox& sandbox_;
    Process process_;
};

/// A request whose reply may never come: the answer, or none when `limit` passes first. The request
/// goes on in the background.
std::optional<std::string> call_within(const std::string& socket, const std::string& method,
                                       const std::string& params, std::chrono::seconds limit) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([socket, method, params, answer] {
        answer->set_value(e2e::call(socket, method, params));
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOneAndBothAreLogged) {
    Sandbox sandbox;
    LimitedDaemon daemon(sandbox, 200, 400);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    EXPECT_EQ(daemon.open_files_limits(), "400 400");
    EXPECT_NE(sandbox.log_text().find("open files limit: soft 400 (was 200), hard 400"), std::string::npos)
        << sandbox.log_text();
}

TEST(OpenFiles, AtTheLimitWatchesAreRefusedByNameAndTheDaemonGoesOnAnswering) {
    Sandbox sandbox;
    LimitedDaemon daemon(sandbox, 200, 200);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    ASSERT_EQ(daemon.open_files_limits(), "200 200");
    const auto watched = sandbox.root() / "watched.log";
    std::ofstream(watched) << "line\n";
    const std::string watch_params =
        R"({"path":")" + watched.string() + R"(","follow_from_beginning":false})";

    std::vector<std::string> watches;
    std::string refused;
    for (int i = 0; i < 300 && refused.empty(); ++i) {
        const std::string reply = call(sandbox.socket(), "file_watch_start", watch_params);
        const std::string id = capture(reply, R"re("watch_id":"(job_[0-9a-f]{32})")re");
        if (id.empty()) refused = reply;
        if (!id.empty()) watches.push_back(id);
    }
    ASSERT_FALSE(refused.empty()) << "every watch started";
    EXPECT_GT(watches.size(), 50u);
    EXPECT_NE(refused.find(R"("code":"internal")"), std::string::npos) << refused;
    EXPECT_NE(
        refused.find("too many open files: " + std::to_string(watches.size()) + " watches open, limit 200"),
        std::string::npos)
        << refused;

    // Long polls hold connections; health, reads and command starts are still answered, and
    // what does not fit says why.
    const std::string bucket =
        capture(call(sandbox.socket(), "file_watch_list"), R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    ASSERT_FALSE(bucket.empty());
    for (int i = 0; i < 3; ++i) {
        (void)call_within(sandbox.socket(), "bucket_wait",
                          R"({"bucket_id":")" + bucket + R"(","cursor":0,"timeout_ms":5000})", 0s);
    }
    const auto health = call_within(sandbox.socket(), "health", "", 5s);
    ASSERT_TRUE(health.has_value()) << "health got no reply";
    EXPECT_NE(health->find(R"("kind":"ok")"), std::string::npos) << *health;
    for (const auto& [method, params] : std::initializer_list<std::pair<std::string, std::string>>{
             {"command_start_combed", R"({"argv":["true"]})"},
             {"file_read_window", R"({"path":")" + watched.string() + R"("})"},
             {"file_watch_start", watch_params}}) {
        const auto reply = call_within(sandbox.socket(), method, params, 5s);
        ASSERT_TRUE(reply.has_value()) << method << " got no reply";
        const bool ok = reply->find(R"("kind":"ok")") != std::string::npos;
        EXPECT_TRUE(ok || reply->find("too many open files: ") != std::string::npos)
            << method << ": " << *reply;
        EXPECT_EQ(reply->find("os error 24"), std::string::npos) << method << ": " << *reply;
        EXPECT_EQ(reply->find("not a regular file"), std::string::npos) << method << ": " << *reply;
    }

    // Stopped watches give their descriptors back (the long polls still hold theirs).
    for (int i = 0; i < 5; ++i) {
        const std::string stopped =
            call(sandbox.socket(), "file_watch_stop", R"({"watch_id":")" + watches.back() + R"("})");
        EXPECT_NE(stopped.find(R"("kind":"ok")"), std::string::npos) << stopped;
        watches.pop_back();
    }
    const auto deadline = Clock::now() + 10s;
    std::string again;
    do {
        again = call(sandbox.socket(), "file_watch_start", watch_params);
        if (again.find("watch_id") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    EXPECT_NE(again.find("watch_id"), std::string::npos) << again;

    const auto shutdown = call_within(sandbox.socket(), "shutdown", "", 5s);
    ASSERT_TRUE(shutdown.has_value()) << "shutdown got no reply";
    EXPECT_NE(shutdown->find(R"("kind":"ok")"), std::string::npos) << *shutdown;
    const auto done = daemon.process().wait();
    EXPECT_TRUE(done && done->status == 0) << "the daemon did not shut down cleanly";
}

/// A command that creates `path` when it runs.
std::string touch(const std::filesystem::path& path) {
    return R"({"argv":["touch",")" + path.string() + R"("]})";
}

/// Waits until `done` holds or `limit` passes; whether it held.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = 30s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(LockedStore, ACommandStartWhoseClientGaveUpWhileItWaitedForAThreadNeverRuns) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    WriteLock lock(std::filesystem::path(sandbox.data_dir()) / "cinderwick.db");

    // Starts that wait for their own audit row behind the lock hold the threads starts may take.
    std::vector<std::filesystem::path> held;
    for (int i = 0; i < 4; ++i) held.push_back(sandbox.root() / ("held-" + std::to_string(i)));
    std::vector<std::thread> holders;
    for (const auto& path : held)
        holders.emplace_back([&, path] { (void)serving.call("command_start_combed", touch(path)); });
    ASSERT_TRUE(eventually([&] {
        return std::count_if(held.begin(), held.end(),
                             [](const auto& p) { return std::filesystem::exists(p); }) >= 3;
    })) << sandbox.log_text();

    // A start whose client gives up while it waits in line is answered by nobody: it must never run.
    const auto marker = sandbox.root() / "marker";
    EXPECT_FALSE(call_and_give_up(sandbox.socket(), "command_start_combed", touch(marker), 1000ms));
    for (auto& holder : holders) holder.join();

    // A start sent after it has run once the one before it in line was taken or passed over.
    const auto after = sandbox.root() / "after";
    const std::string started = serving.call("command_start_combed", touch(after));
    EXPECT_NE(started.find(R"("job_id":"job_)"), std::string::npos) << started;
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(after); }));
    std::this_thread::sleep_for(500ms);  // what the passed-over start would have run, had it run
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a start answered to nobody ran";
    lock.release();
}

/// A file of `size` bytes that takes no room on the disk: one line of zeros as long as the file.
std::filesystem::path sparse_file(const Sandbox& sandbox, const std::string& name, std::uintmax_t size) {
    const auto path = sandbox.root() / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path;
}

TEST(FileReads, ReadsOfAHugeFileWhoseClientsGiveUpLeaveTheDaemonAnsweringEverythingElse) {
    Sandbox sandbox;
    Serving serving(sandbox);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    // The control: a small file reads as it always has.
    const auto small = sandbox.root() / "small.log";
    std::ofstream(small, std::ios::binary) << "a\r\nb\nc\n";
    const std::string window =
        serving.call("file_read_window", R"({"path":")" + small.string() + R"(","start_line":3})");
    EXPECT_NE(
        window.find(R"("lines":[{"line":3,"byte_offset":5,"text":"c"}],"file_bytes":7,"truncated":false,)"
                    R"("next_byte_offset":7)"),
        std::string::npos)
        << window;

    const auto huge = sparse_file(sandbox, "huge.log", std::uintmax_t{1} << 40);
    const std::string read = R"({"path":")" + huge.string() + R"(","start_line":2})";
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i)
        readers.emplace_back(
            [&] { (void)call_and_give_up(sandbox.socket(), "file_read_window", read, 1000ms); });
    for (auto& reader : readers) reader.join();

    // Every other kind of request is answered while (and after) those reads run.
    for (const auto& [method, params] : std::initializer_list<std::pair<std::string, std::string>>{
             {"health", ""},
             {"command_start_combed", R"({"argv":["true"]})"},
             {"registry_search", R"({"query":"make"})"}}) {
        const auto reply = call_within(sandbox.socket(), method, params, 30s);
        ASSERT_TRUE(reply.has_value()) << method << " got no reply";
        EXPECT_NE(reply->find(R"("kind":"ok")"), std::string::npos) << method << ": " << *reply;
    }

    // A client that waits is answered with what the bound let through: the file's one line runs past it,
    // so a window holds no line and a search matched none, each truncated.
    const auto bounded = call_within(sandbox.socket(), "file_read_window", read, 30s);
    ASSERT_TRUE(bounded.has_value()) << "a read of the huge file got no reply";
    EXPECT_NE(bounded->find(R"("lines":[],"file_bytes":1099511627776,"truncated":true,"next_byte_offset":0)"),
              std::string::npos)
        << *bounded;
    const auto searched = call_within(sandbox.socket(), "file_search",
                                      R"({"path":")" + huge.string() + R"(","query":"x"})", 30s);
    ASSERT_TRUE(searched.has_value()) << "a search of the huge file got no reply";
    EXPECT_NE(searched->find(R"("matches":[],"truncated":true,"bytes_scanned":)"), std::string::npos)
        << *searched;
    const std::string scanned = capture(*searched, R"re("bytes_scanned":([0-9]+))re");
    ASSERT_FALSE(scanned.empty()) << *searched;
    EXPECT_LE(std::stoull(scanned), 256ull << 20) << *searched;
}

/// How many descriptors process `pid` has open.
std::size_t open_descriptors_of(pid_t pid) {
    std::size_t count = 0;
    if (DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(listing)) count += entry->d_name[0] != '.';
        ::closedir(listing);
    }
    return count;
}

/// Connections to `socket` that send nothing, closed at scope exit.
class IdleConnections {
  public:
    IdleConnections(const std::string& socket, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fds_.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
};

TEST(OpenFiles, AtALowLimitIdleConnectionsGiveWayBeforeTheyTakeEveryDescriptor) {
    Sandbox sandbox;
    LimitedDaemon daemon(sandbox, 128, 128);
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    {
        IdleConnections idle(sandbox.socket(), 200);
        ASSERT_GT(idle.size(), 150u);
        // Health and a request that needs a slot of its own are answered: the cap follows the
        // descriptors, and at the cap the connections idle the longest are evicted.
        for (const char* method : {"health", "policy_status"}) {
            const auto reply = call_within(sandbox.socket(), method, "", 20s);
            ASSERT_TRUE(reply.has_value()) << method << " got no reply";
            EXPECT_NE(reply->find(R"("kind":"ok")"), std::string::npos) << method << ": " << *reply;
        }
        EXPECT_LT(open_descriptors_of(daemon.process().pid()), 128u - 16u);
        // The descriptors kept for connections are those of the connections not yet open: with every
        // slot taken, a command start still finds the ones it needs.
        const auto started =
            call_within(sandbox.socket(), "command_start_combed", R"({"argv":["true"]})", 20s);
        ASSERT_TRUE(started.has_value()) << "command_start_combed got no reply";
        EXPECT_NE(started->find(R"("job_id":"job_)"), std::string::npos) << *started;
    }
    EXPECT_NE(sandbox.log_text().find("connection cap "), std::string::npos) << sandbox.log_text();
}

}  // namespace
}  // namespace cw::e2e
