// The signal path of the real daemon under changes a hostile or busy world makes: a watched file
// rewritten under a line, deleted and created again, swapped for a link to a protected file; and reads
// of buckets and the audit log larger than one frame.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

using namespace std::chrono_literals;

/// An inline rule that makes every line an event whose summary is the line.
constexpr std::string_view kEveryLine =
    R"([{"id":"every-line","version":1,"kind":"regex","status":"active","severity":"high",)"
    R"("event_kind":"line","stream":null,"description":null,"pattern":"^(?P<text>.*)$","keywords":null,)"
    R"("captures":["text"],"summary_template":"${text}","rate_limit_per_min":null}])";

void write_file(const std::filesystem::path& path, const std::string& text, int flags = O_APPEND) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

/// The texts after each `"key":` in `reply`, up to the next unescaped quote (a string value) or the
/// end of the digits (a number).
std::vector<std::string> values_of(const std::string& reply, const std::string& key) {
    std::vector<std::string> out;
    const std::string needle = "\"" + key + "\":";
    for (auto at = reply.find(needle); at != std::string::npos; at = reply.find(needle, at + 1)) {
        std::size_t i = at + needle.size();
        std::string value;
        if (i < reply.size() && reply[i] == '"') {
            for (++i; i < reply.size() && reply[i] != '"'; ++i) {
                if (reply[i] == '\\' && i + 1 < reply.size()) ++i;
                value += reply[i];
            }
        } else {
            while (i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])))
                value += reply[i++];
        }
        out.push_back(std::move(value));
    }
    return out;
}

std::vector<std::string> summaries(const std::string& reply) {
    return values_of(reply, "summary");
}

class SignalPath : public ::testing::Test {
  protected:
    Sandbox sandbox;
    std::optional<Daemon> daemon;
    std::string socket = sandbox.socket();
    std::filesystem::path dir = sandbox.root() / "w";

    void SetUp() override {
        std::filesystem::create_directory(dir);
        daemon.emplace(sandbox, std::vector<std::string>{"start"});
        ASSERT_TRUE(wait_for_health(socket)) << sandbox.log_text();
    }
    void TearDown() override {
        if (!daemon) return;
        if (daemon->running()) call(socket, "shutdown");
        const auto done = daemon->wait();
        if (HasFailure()) ADD_FAILURE() << "--- log\n" << sandbox.log_text() << (done ? done->err : "");
    }

    /// Starts a watch from the file's beginning; its (watch id, bucket id).
    std::pair<std::string, std::string> watch(const std::filesystem::path& path) {
        const std::string started =
            call(socket, "file_watch_start",
                 R"({"path":")" + path.string() + R"(","follow_from_beginning":true,"rules":)" +
                     std::string(kEveryLine) + "}");
        const std::string watch_id = capture(started, R"re("watch_id":"(job_[0-9a-f]{32})")re");
        const std::string bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
        EXPECT_FALSE(bucket.empty()) << started;
        return {watch_id, bucket};
    }
    std::vector<std::string> events_of(const std::string& bucket) {
        return summaries(
            call(socket, "bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})"));
    }
    /// Polls the bucket until it holds `count` events (a guard against a hang, not a timing check).
    std::vector<std::string> wait_for(const std::string& bucket, std::size_t count) {
        std::vector<std::string> seen;
        for (int i = 0; i < 600 && seen.size() < count; ++i) {
            seen = events_of(bucket);
            if (seen.size() < count) std::this_thread::sleep_for(25ms);
        }
        return seen;
    }
};

TEST_F(SignalPath, AWatchTurnedOntoAProtectedFileReadsNothingOfIt) {
    const auto log = dir / "app.log";
    write_file(log, "app line 1\n");
    const auto [watch_id, bucket] = watch(log);
    ASSERT_EQ(wait_for(bucket, 1), (std::vector<std::string>{"app line 1"}));

    // Rotated away, and a link to a key in its place (HOME is the sandbox: its .ssh is ours to fill).
    const auto ssh = sandbox.root() / ".ssh";
    std::filesystem::create_directory(ssh);
    write_file(ssh / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nSECRETKEYMATERIAL\n");
    std::filesystem::rename(log, dir / "app.log.1");
    std::filesystem::create_symlink(ssh / "id_rsa", log);

    const auto seen = wait_for(bucket, 2);
    std::string listed;
    for (const auto& line : seen) listed += line + "\n";
    ASSERT_EQ(seen.size(), 2u) << listed;
    EXPECT_TRUE(seen[1].starts_with("file watch stopped reading " + log.string() + ": path '")) << seen[1];
    write_file(ssh / "id_rsa", "MORESECRET\n");
    std::this_thread::sleep_for(500ms);  // several polls: nothing more may come
    const std::string all =
        call(socket, "bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})");
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("BEGIN OPENSSH"), std::string::npos) << all;
    EXPECT_EQ(count_of(all, R"("kind":"file_watch_refused")"), 1u) << all;

    const std::string rows =
        call(socket, "audit_since", R"({"cursor":0,"action_filter":"file_watch_refused"})");
    EXPECT_EQ(count_of(rows, R"("action":"file_watch_refused")"), 1u) << rows;
    EXPECT_NE(rows.find(R"("subject":")" + watch_id + R"(","decision":"deny")"), std::string::npos) << rows;
    EXPECT_NE(rows.find("default-deny sensitive suffix"), std::string::npos) << rows;
    // The watch stays listed until it is stopped.
    EXPECT_NE(call(socket, "file_watch_list").find(watch_id), std::string::npos);
}

// A hard link gives a key a harmless name and path; it is still the key, for reads and for watches.
TEST_F(SignalPath, AHardLinkToAKeyIsRefusedForReadsAndWatches) {
    const auto ssh = sandbox.root() / ".ssh";
    std::filesystem::create_directory(ssh);
    write_file(ssh / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nSECRETKEYMATERIAL\n");
    const auto innocent = dir / "innocent.txt";
    std::filesystem::create_hard_link(ssh / "id_rsa", innocent);
    const std::string refusal = R"("code":"path_denied","message":"path ')" + innocent.string() +
                                "' is the same file as '" + (ssh / "id_rsa").string() + "'";
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"file_read_window", R"({"path":")" + innocent.string() + R"("})"},
             {"file_search",
              R"({"path":")" + innocent.string() + R"(","query":"SECRET","case_insensitive":false})"},
             {"file_watch_start",
              R"({"path":")" + innocent.string() + R"(","follow_from_beginning":true})"}}) {
        const std::string reply = call(socket, method, params);
        EXPECT_NE(reply.find(refusal), std::string::npos) << method << "\n" << reply;
        EXPECT_EQ(reply.find("SECRET"), std::string::npos) << method << "\n" << reply;
    }

    // Rotated into a watch: the link is refused before a byte of it is read.
    const auto log = dir / "app.log";
    write_file(log, "app line 1\n");
    const auto [watch_id, bucket] = watch(log);
    ASSERT_EQ(wait_for(bucket, 1), (std::vector<std::string>{"app line 1"}));
    std::filesystem::create_hard_link(ssh / "id_rsa", dir / "app.log.next");
    std::filesystem::rename(dir / "app.log.next", log);
    const auto seen = wait_for(bucket, 2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].starts_with("file watch stopped reading " + log.string() + ": path '")) << seen[1];
    const std::string all =
        call(socket, "bucket_events_since", R"({"bucket_id":")" + bucket + R"(","cursor":0})");
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_EQ(all.find("BEGIN OPENSSH"), std::string::npos) << all;
    EXPECT_EQ(count_of(all, R"("kind":"file_watch_refused")"), 1u) << all;
}

TEST_F(SignalPath, AnUnfinishedLastLineIsReadAgainWhole) {
    {
        SCOPED_TRACE("rewritten in place");
        const auto log = dir / "progress.log";
        write_file(log, "ok\nstatus 10%");
        const auto [watch_id, bucket] = watch(log);
        ASSERT_EQ(wait_for(bucket, 1), (std::vector<std::string>{"ok"}));  // the tail has been read
        const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, "status 99%\n", 11, 3), 11);
        ::close(fd);
        EXPECT_EQ(wait_for(bucket, 2), (std::vector<std::string>{"ok", "status 99%"}));
    }
    {
        SCOPED_TRACE("emptied and written again");
        const auto log = dir / "disk.log";
        write_file(log, "first\nOLD-PARTIAL");
        const auto [watch_id, bucket] = watch(log);
        ASSERT_EQ(wait_for(bucket, 1), (std::vector<std::string>{"first"}));
        write_file(log, "ERROR: disk full on /dev/sda1\n", O_TRUNC);
        EXPECT_EQ(wait_for(bucket, 2), (std::vector<std::string>{"first", "ERROR: disk full on /dev/sda1"}));
    }
}

TEST_F(SignalPath, LinesWrittenIntoAReserveOfZerosAreDelivered) {
    // A preallocating or memory-mapped log writer: the file grows by a reserve of zeros first, then its
    // lines are written into the reserve in place, one after another; at its close the writer cuts the
    // file to what it wrote. Reserves below the line cap, above it, and above one read's budget.
    for (const std::size_t reserve :
         {std::size_t{60} << 10, std::size_t{70} << 10, std::size_t{1} << 20, std::size_t{3} << 20}) {
        SCOPED_TRACE(std::to_string(reserve) + " bytes of zeros");
        const auto log = dir / ("reserve-" + std::to_string(reserve) + ".log");
        write_file(log, "first\n");
        const auto [watch_id, bucket] = watch(log);
        ASSERT_EQ(wait_for(bucket, 1), (std::vector<std::string>{"first"}));
        std::filesystem::resize_file(log, 6 + reserve);
        std::vector<std::string> expected{"first"};
        off_t at = 6;
        const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 1; i <= 5; ++i) {
            const std::string line = "reserved line " + std::to_string(i);
            ASSERT_EQ(::pwrite(fd, (line + "\n").data(), line.size() + 1, at),
                      static_cast<ssize_t>(line.size() + 1));
            at += static_cast<off_t>(line.size() + 1);
            expected.push_back(line);
            ASSERT_EQ(wait_for(bucket, expected.size()), expected);
        }
        // Closed: the reserve's rest cut off, and the file goes on as any other.
        ASSERT_EQ(::ftruncate(fd, at), 0);
        ::close(fd);
        write_file(log, "after close\n");
        expected.push_back("after close");
        // A line delivered twice would stand before "after close".
        EXPECT_EQ(wait_for(bucket, expected.size()), expected);
        call(socket, "file_watch_stop", R"({"watch_id":")" + watch_id + R"("})");
    }
}

TEST_F(SignalPath, ADeletedAndRecreatedOrRefilledFileIsReadFromItsStart) {
    std::string old_lines, new_lines;
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        old_lines += "OLD" + std::to_string(10 + i) + "\n";
        expected.push_back("OLD" + std::to_string(10 + i));
    }
    for (int i = 0; i < 14; ++i) new_lines += "NEW" + std::to_string(10 + i) + "\n";
    for (int i = 0; i < 14; ++i) expected.push_back("NEW" + std::to_string(10 + i));
    {
        SCOPED_TRACE("deleted and created again (the file system may give it the same inode)");
        const auto log = dir / "recreated.log";
        write_file(log, old_lines);
        const auto [watch_id, bucket] = watch(log);
        ASSERT_EQ(wait_for(bucket, 10).size(), 10u);
        std::filesystem::remove(log);
        write_file(log, new_lines);
        EXPECT_EQ(wait_for(bucket, 24), expected);
    }
    {
        SCOPED_TRACE("emptied and refilled past its old size");
        const auto log = dir / "refilled.log";
        write_file(log, old_lines);
        const auto [watch_id, bucket] = watch(log);
        ASSERT_EQ(wait_for(bucket, 10).size(), 10u);
        write_file(log, new_lines, O_TRUNC);
        EXPECT_EQ(wait_for(bucket, 24), expected);
    }
}

TEST_F(SignalPath, ReadsLargerThanOneFrameArePagedWithNothingLostOrRepeated) {
    // 3,000 distinct error lines of a command, each an ordinary event.
    const auto script = sandbox.root() / "errors";
    std::ofstream(script)
        << "#!/bin/sh\ni=0\nwhile [ $i -lt 3000 ]; do\n  echo \"error $i: src/module_$i.c:120: "
           "'counter' undeclared (first use in this function); did you mean 'count'?\"\n"
           "  i=$((i+1))\ndone\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const std::string started =
        call(socket, "command_start_combed",
             R"({"argv":[")" + script.string() + R"("],"rules":)" + std::string(kEveryLine) + "}");
    const std::string bucket = capture(started, R"re("bucket_id":"(bkt_[0-9a-f]{32})")re");
    ASSERT_FALSE(bucket.empty()) << started;
    std::string summary;
    for (int i = 0; i < 1200 && summary.find(R"("tail_seq":3001)") == std::string::npos; ++i) {
        summary = call(socket, "bucket_summary", R"({"bucket_id":")" + bucket + R"("})");
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_NE(summary.find(R"("tail_seq":3001)"), std::string::npos) << summary;  // 3,000 lines and the exit

    struct Case {
        std::string method;
        std::string extra;
    };
    for (const auto& c :
         {Case{"bucket_events_since", R"("limit":400)"}, Case{"bucket_events_since", R"("limit":10000)"},
          Case{"bucket_wait", R"("limit":10000,"timeout_ms":0)"}}) {
        SCOPED_TRACE(c.method + " " + c.extra);
        std::set<std::string> seqs;
        std::size_t delivered = 0;
        std::string cursor = "0";
        int pages = 0;
        for (; pages < 100; ++pages) {
            const std::string reply =
                call(socket, c.method,
                     R"({"bucket_id":")" + bucket + R"(","cursor":)" + cursor + "," + c.extra + "}");
            ASSERT_EQ(reply.find("frame_too_large"), std::string::npos) << reply.substr(0, 300);
            ASSERT_NE(reply.find(R"("kind":"ok")"), std::string::npos) << reply.substr(0, 300);
            // Only events carry a "seq".
            const auto here_seqs = values_of(reply, "seq");
            const std::size_t here = here_seqs.size();
            seqs.insert(here_seqs.begin(), here_seqs.end());
            delivered += here;
            cursor = capture(reply, R"re("next_cursor":(\d+))re");
            if (here == 0) break;
        }
        EXPECT_EQ(delivered, 3'001u);
        EXPECT_EQ(seqs.size(), 3'001u);
        EXPECT_GE(pages, 3) << "the events do not fit one frame";
    }

    // The audit log: 3,000 appends left a row each; one page of up to 10,000 rows fits its frame.
    std::string cursor = "0";
    std::size_t rows = 0;
    for (int pages = 0; pages < 100; ++pages) {
        const std::string reply =
            call(socket, "audit_since", R"({"cursor":)" + cursor + R"(,"limit":10000})");
        ASSERT_NE(reply.find(R"("kind":"ok")"), std::string::npos) << reply.substr(0, 300);
        const std::size_t here = count_of(reply, R"("audit_id":)");
        if (here == 0) break;
        rows += here;
        cursor = capture(reply, R"re("next_cursor":(\d+))re");
    }
    EXPECT_GT(rows, 3'000u);
}

}  // namespace
}  // namespace cw::e2e
