// The daemon at the edges of what it is given: a database another process keeps locked.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The adapter gives up on a reply after 10 s; the daemon must answer well before that.
constexpr auto kClientPatience = 9s;

/// A daemon on the sandbox, shut down and reaped at scope exit.
struct Serving {
    const Sandbox& sandbox;
    Daemon daemon;
    explicit Serving(const Sandbox& s, std::vector<std::string> args = {"start"}) : sandbox(s), daemon(s, args) {}
    ~Serving() {
        e2e::call(sandbox.socket(), "shutdown");
        const auto done = daemon.wait();
        EXPECT_TRUE(done && done->status == 0) << "the daemon did not shut down cleanly";
    }
    std::string call(const std::string& method, const std::string& params = "") const {
        return e2e::call(sandbox.socket(), method, params);
    }
};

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

}  // namespace
}  // namespace cw::e2e
