#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"

namespace cw::e2e {
namespace {

/// A JSON array of JSON strings.
std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ",";
        out += "\"";
        for (const char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\"";
    }
    return out + "]";
}

const std::string kShell = R"("code":"shell_interpreter_denied","message":"shell interpreter ')";
const std::string kDenied = R"("code":"policy_denied","message":"command ')";
const std::string kDenySet = "' is in the closed deny set (sudo/doas/su/pkexec/kexec)\"";

TEST(CommandChecks, ShellAndDenySetSeeThroughWrappersPathAndLinks) {
    Sandbox sandbox;
    // A stand-in named su (it only exits): what matters is the name of the file a link leads to.
    const auto real = sandbox.root() / "real";
    std::filesystem::create_directory(real);
    std::ofstream(real / "su") << "#!/bin/true\n";
    std::filesystem::permissions(real / "su", std::filesystem::perms::owner_all);
    const auto bin = sandbox.root() / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(real / "su", bin / "notsu");
    std::filesystem::create_symlink("/bin/bash", bin / "mysh");
    const std::string path = bin.string() + ":/usr/bin:/bin";

    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();

    struct Case {
        std::vector<std::string> argv;
        std::string env;       ///< the request's env pairs, JSON
        std::string expected;  ///< the start of the refusal, or empty: the command runs
    };
    const std::string on_path = R"([["PATH",")" + path + R"("]])";
    const Case cases[] = {
        {{"/usr/bin/env", "bash", "-c", "echo hi"}, "[]", kShell + "bash'"},
        {{"timeout", "5", "bash", "-c", "echo hi"}, "[]", kShell + "bash'"},
        {{"nice", "su"}, "[]", kDenied + "su" + kDenySet},
        {{"notsu"}, on_path, kDenied + "su" + kDenySet},
        {{(bin / "notsu").string(), "-c", "id"}, "[]", kDenied + "su" + kDenySet},
        {{"env", "PATH=" + path, "notsu"}, "[]", kDenied + "su" + kDenySet},
        {{"mysh", "-c", "id"}, on_path, kShell + "bash'"},
        {{"env", "-S", "bash -c id"}, "[]", kShell + "bash'"},
        {{"env", "-i", "--", "FOO=1", "sh", "-c", "id"}, "[]", kShell + "sh'"},
        {{"nice",   "-n",   "5",      "timeout", "-s",      "KILL", "--foreground", "5", "stdbuf",  "-oL",
          "setsid", "-f",   "ionice", "-c",      "3",       "chrt", "--idle",       "0", "taskset", "0x1",
          "nohup",  "time", "-f",     "%e",      "command", "-p",   "sudo",         "id"},
         "[]",
         kDenied + "sudo" + kDenySet},
        {{"env", "FOO=1", "true"}, "[]", ""},
        {{"timeout", "5", "true"}, "[]", ""},
        {{"nice", "-n", "1", "echo", "bash"}, "[]", ""},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        const std::string reply = call(sandbox.socket(), "command_start_combed",
                                       R"({"argv":)" + json_list(c.argv) + R"(,"env":)" + c.env + "}");
        if (c.expected.empty()) {
            EXPECT_NE(reply.find("\"job_id\":\"job_"), std::string::npos) << json_list(c.argv) << "\n"
                                                                          << reply;
        } else {
            ++refusals;
            EXPECT_NE(reply.find(c.expected), std::string::npos) << json_list(c.argv) << "\n" << reply;
        }
    }
    // Each refusal leaves its row, as a refusal of the program named directly does.
    const std::string audit = call(sandbox.socket(), "audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"command_rejected")"), refusals) << audit;

    call(sandbox.socket(), "shutdown");
    daemon.wait();
}

// The program the check judged is the program that runs: a link flipped between true and bash while
// commands start never runs bash (which the shell table refuses) in a start the check allowed.
TEST(CommandChecks, ALinkFlippedDuringStartsRunsOnlyTheFileJudged) {
    Sandbox sandbox;
    const auto bin = sandbox.root() / "bin";
    std::filesystem::create_directory(bin);
    const auto link = bin / "prog";
    const auto ran = sandbox.root() / "ran";
    std::filesystem::create_symlink("/bin/true", link);

    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();

    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        const auto next = bin / "prog.next";
        for (bool bash = true; !stop.load(); bash = !bash) {
            std::error_code ignored;
            std::filesystem::remove(next, ignored);
            std::filesystem::create_symlink(bash ? "/bin/bash" : "/bin/true", next, ignored);
            std::filesystem::rename(next, link, ignored);
        }
    });
    const std::string argv = json_list({link.string(), "-c", "echo ran >> " + ran.string()});
    std::vector<std::string> jobs;
    for (int i = 0; i < 200; ++i) {
        const std::string reply = call(sandbox.socket(), "command_start_combed", R"({"argv":)" + argv + "}");
        const std::string job = capture(reply, R"re("job_id":"(job_[0-9a-f]{32})")re");
        if (!job.empty()) jobs.push_back(job);
    }
    stop = true;
    flipper.join();
    ASSERT_FALSE(jobs.empty());
    // Every allowed start has ended before the marker is read.
    for (const auto& job : jobs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::string status =
                call(sandbox.socket(), "command_status", R"({"job_id":")" + job + R"("})");
            if (status.find(R"("exit_code":null)") == std::string::npos &&
                status.find("exit_code") != std::string::npos)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(count_of(read_text(ran), "ran"), 0u) << jobs.size() << " allowed starts";

    // The program runs under its own name (what ps and pgrep show), not as a descriptor number.
    const auto names = bin / "names";
    std::filesystem::create_symlink("/bin/sleep", names);
    const std::string named = call(sandbox.socket(), "command_start_combed",
                                   R"({"argv":)" + json_list({names.string(), "3.25"}) + "}");
    ASSERT_FALSE(capture(named, R"re("job_id":"(job_[0-9a-f]{32})")re").empty()) << named;
    const std::string wanted = names.string() + std::string(1, '\0') + "3.25" + std::string(1, '\0');
    std::string comm;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         comm.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            if (read_text(entry.path() / "cmdline") == wanted) comm = read_text(entry.path() / "comm");
        }
    }
    EXPECT_EQ(comm, "sleep\n");

    call(sandbox.socket(), "shutdown");
    daemon.wait();
}

}  // namespace
}  // namespace cw::e2e
