#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
            if (static_cast<unsigned char>(c) < 0x20) {
                const char hex[] = "0123456789abcdef";
                out += std::string("\\u00") + hex[(c >> 4) & 0xf] + hex[c & 0xf];
                continue;
            }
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

/// What became of one start: "exit N" once the job has ended, else the refusal as "code: message".
/// `extra` is more members of the request's params, each with its leading comma.
std::string outcome(const Sandbox& sandbox, const std::vector<std::string>& argv,
                    const std::string& extra = "") {
    const std::string reply =
        call(sandbox.socket(), "command_start_combed", R"({"argv":)" + json_list(argv) + extra + "}");
    const std::string job = capture(reply, R"re("job_id":"(job_[0-9a-f]{32})")re");
    if (job.empty()) {
        return capture(reply, R"re("code":"([a-z_]+)")re") + ": " +
               capture(reply, R"re("message":"((?:[^"\\]|\\.)*)")re");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::string status = call(sandbox.socket(), "command_status", R"({"job_id":")" + job + R"("})");
        const std::string state = capture(status, R"re("state":"([a-z]+)")re");
        if (state != "starting" && state != "running")
            return "exit " + capture(status, R"re("exit_code":(-?[0-9]+|null))re");
        if (std::chrono::steady_clock::now() > deadline) return "still running: " + status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// An executable file of `text` at `path` (mode `mode`), its directory made first.
void write_program(const std::filesystem::path& path, const std::string& text,
                   std::filesystem::perms mode = std::filesystem::perms::owner_all) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, mode);
}

/// A refusal by the closed deny set, as `outcome` gives it.
std::string deny_set(const std::string& program) {
    return "policy_denied: command '" + program + "' is in the closed deny set (sudo/doas/su/pkexec/kexec)";
}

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

// The kernel runs a script through the interpreter its first line names, and a wrapper there runs what
// follows it: each is judged by the closed deny set like argv[0]. A script whose line names a shell
// still runs (the shell table judges what the agent names, not what a script names).
TEST(CommandChecks, TheInterpreterAScriptNamesIsJudged) {
    Sandbox sandbox;
    const auto root = sandbox.root();
    // A stand-in named su that only exits, and a link to it under a harmless name.
    write_program(root / "real" / "su", "#!/bin/true\n");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_symlink(root / "real" / "su", root / "bin" / "notsu");
    const std::string su = (root / "real" / "su").string();
    const auto script = [&](const std::string& name, const std::string& text) {
        write_program(root / "scripts" / name, text);
        return (root / "scripts" / name).string();
    };
    const std::string su_script = script("su_direct", "#!" + su + "\n");

    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const struct {
        std::vector<std::string> argv;
        std::string expected;
    } cases[] = {
        {{su_script}, deny_set("su")},
        {{script("su_argument", "#!" + su + " -\n")}, deny_set("su")},
        {{script("su_by_link", "#! \t" + (root / "bin" / "notsu").string() + "\n")}, deny_set("su")},
        {{script("env_sudo", "#!/usr/bin/env sudo\n")}, deny_set("sudo")},
        {{script("env_split", "#!/usr/bin/env -S sudo -u root\n")}, deny_set("sudo")},
        {{script("env_nice", "#!/usr/bin/env -S nice -n 1 " + su + "\n")}, deny_set("su")},
        {{script("nested", "#!" + su_script + " x\n")}, deny_set("su")},
        {{script("relative", "#!real/su\n")}, deny_set("su")},  // below the child's working directory
        {{"nice", su_script}, deny_set("su")},
        {{"env", "-S", "timeout 5 " + su_script}, deny_set("su")},
        // Controls: an interpreter named plainly, and shells named by a script's first line.
        {{script("python", "#!/usr/bin/env python3\nimport sys\nsys.exit(4)\n")}, "exit 4"},
        {{script("plain_sh", "#!/bin/sh\nexit 3\n")}, "exit 3"},
        {{script("env_bash", "#!/usr/bin/env bash\nexit 5\n")}, "exit 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(sandbox, c.argv, R"(,"cwd":")" + root.string() + "\""), c.expected)
            << json_list(c.argv);
    }
    // The real program, where it is installed.
    if (std::filesystem::exists("/usr/bin/su")) {
        EXPECT_EQ(outcome(sandbox, {script("usr_bin_su", "#!/usr/bin/su\nid\n")}), deny_set("su"));
        EXPECT_EQ(outcome(sandbox, {script("usr_bin_su_root", "#!/usr/bin/su root\nid\n")}), deny_set("su"));
    }

    call(sandbox.socket(), "shutdown");
    daemon.wait();
}

// A wrapper's numbers and options are read as the wrapper reads them; what the reading cannot place
// is refused, never taken for the program.
TEST(CommandChecks, WrapperArgumentsAreReadAsTheWrapperReadsThem) {
    Sandbox sandbox;
    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string shell =
        "shell_interpreter_denied: shell interpreter 'bash' denied; command_start_combed "
        "is not a shell bridge";
    const struct {
        std::vector<std::string> argv;
        std::string expected;
    } cases[] = {
        {{"chrt", "-o", "+0", "bash", "-c", "echo $BASH_VERSION"}, shell},
        {{"chrt", "--other", " \t\n+0", "bash"}, shell},
        {{"chrt", "-o", "0", "bash"}, shell},
        {{"chrt", "-f", "+1", "su", "-c", "id"}, deny_set("su")},
        {{"chrt", "-o", "0x0", "bash"},
         "policy_denied: cannot tell which program 'chrt' runs: '0x0' is not a priority it reads"},
        {{"env", "--i", "bash"},
         "policy_denied: cannot tell which program 'env' runs: '--i' abbreviates several of its options"},
        {{"timeout", "-x", "5", "bash"},
         "policy_denied: cannot tell which program 'timeout' runs: '-x' is not one of its options"},
        {{"nice", "--adjustment=3", "-n", "2", "-4", "timeout", "-vk1", "--sig=KILL", "5", "su"},
         deny_set("su")},
        {{"chrt", "-o", "0", "true"}, "exit 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(sandbox, c.argv), c.expected) << json_list(c.argv);
    // A command line past the bounds of the reading is refused, not followed part of the way: env -S
    // options that unfold past 4096 words, more wrappers in a row than are followed.
    std::vector<std::string> unfolding{"env"};
    for (int i = 0; i < 4; ++i) {
        unfolding.emplace_back("-S");
        std::string options;
        for (int j = 0; j < 1365; ++j) options += "-i ";
        unfolding.push_back(options);
    }
    unfolding.emplace_back("bash");
    EXPECT_EQ(
        outcome(sandbox, unfolding),
        "policy_denied: cannot tell which program 'env' runs: its command line unfolds past 4096 words");
    std::vector<std::string> chain(65, "nice");
    chain.emplace_back("sudo");
    EXPECT_EQ(outcome(sandbox, chain),
              "policy_denied: cannot tell which program 'nice' runs: more than 64 wrappers in a row");
    chain.erase(chain.begin());
    EXPECT_EQ(outcome(sandbox, chain), deny_set("sudo"));
    const std::string audit = call(sandbox.socket(), "audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, R"("action":"command_rejected")"), std::size(cases) - 1 + 3) << audit;

    call(sandbox.socket(), "shutdown");
    daemon.wait();
}

// A file runs only when the kernel would run it: with execute permission for us and not on a noexec
// mount. A script of either kind fails as the kernel's exec fails, before its interpreter starts.
TEST(CommandChecks, OnlyWhatTheKernelWouldRunRuns) {
    Sandbox sandbox;
    const auto root = sandbox.root();
    const auto ran = root / "ran";
    const std::string body = "#!/bin/sh\necho ran >> " + ran.string() + "\n";
    write_program(root / "plain", body,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    write_program(root / "runs", body);
    write_program(root / "carriage", "#!/bin/sh\r\necho ran >> " + ran.string() + "\n");
    // A noexec mount needs the right to mount; without it that case is left out.
    const auto noexec = root / "noexec";
    std::filesystem::create_directory(noexec);
    const bool mounted =
        ::mount("tmpfs", noexec.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=64k") == 0;
    if (mounted) write_program(noexec / "script", body);

    Daemon daemon(sandbox, {"start"});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const std::string denied = "internal: process spawn error: Permission denied (os error 13)";
    EXPECT_EQ(outcome(sandbox, {(root / "plain").string()}), denied);
    EXPECT_EQ(outcome(sandbox, {"./plain"}, R"(,"cwd":")" + root.string() + "\""), denied);
    // The kernel keeps a carriage return in the interpreter's name, and finds no such file.
    EXPECT_EQ(outcome(sandbox, {(root / "carriage").string()}),
              "internal: process spawn error: No such file or directory (os error 2)");
    if (mounted) {
        EXPECT_EQ(outcome(sandbox, {(noexec / "script").string()}), denied);
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << read_text(ran);
    EXPECT_EQ(outcome(sandbox, {(root / "runs").string()}), "exit 0");
    EXPECT_EQ(read_text(ran), "ran\n");
    const std::string audit = call(sandbox.socket(), "audit_since", R"({"cursor":0,"limit":1000})");
    EXPECT_EQ(count_of(audit, "spawn failed: Permission denied (os error 13)"), mounted ? 3u : 2u) << audit;

    call(sandbox.socket(), "shutdown");
    daemon.wait();
    if (mounted) ::umount2(noexec.c_str(), MNT_DETACH);
}

// An allow-list entry names the program its name finds on the daemon's own PATH: a command is allowed
// when it is started under that name and is that file. A link, a copy or a PATH of the request's does
// not make another program an allowed one, and a script's interpreter must be allowed as well.
TEST(CommandChecks, TheAllowListNamesProgramsNotSpellings) {
    Sandbox sandbox;
    const auto root = sandbox.root();
    const auto tools = root / "tools";  // on the daemon's PATH
    write_program(tools / "tool", "#!/usr/bin/env python3\nprint('tool')\n");
    write_program(tools / "mk", "#!/usr/bin/make -f\nall:\n\t@true\n");
    const auto agent = root / "agent";  // what the agent makes
    std::filesystem::create_directories(agent / "copy");
    std::filesystem::create_symlink("/usr/bin/python3", agent / "make");
    std::filesystem::copy_file(std::filesystem::canonical("/usr/bin/python3"), agent / "copy" / "make");
    std::filesystem::permissions(agent / "copy" / "make", std::filesystem::perms::owner_all);
    std::filesystem::create_symlink("/usr/bin/make", agent / "mymake");
    const auto config = root / "daemon.toml";
    std::ofstream(config) << "[daemon]\ndata_dir = \"" << sandbox.data_dir()
                          << "\"\n[policy]\nprofile = \"developer_local\"\n[policy.commands]\n"
                             "allow_roots = [\"make\", \"tool\", \"mk\"]\n";

    const char* ours = std::getenv("PATH");
    Daemon daemon(sandbox, {"--config", config.string(), "start"},
                  {{"PATH", tools.string() + ":" + (ours ? ours : "/usr/bin:/bin")}});
    ASSERT_TRUE(wait_for_health(sandbox.socket())) << sandbox.log_text();
    const auto not_listed = [](const std::string& program) {
        return "policy_denied: command '" + program +
               "' is not in the DeveloperLocal allow-list (no_allow_rule)";
    };
    const std::string other_make =
        "policy_denied: command 'make' is another file than the 'make' of the DeveloperLocal allow-list "
        "(no_allow_rule)";
    const std::string in_agent = R"(,"cwd":")" + agent.string() + "\"";
    const std::string copy_first =
        R"(,"env":[["PATH",")" + (agent / "copy").string() + R"(:/usr/bin:/bin"]])";
    const struct {
        std::vector<std::string> argv;
        std::string extra;
        std::string expected;
    } cases[] = {
        {{"./make", "-c", "print(1)"}, in_agent, other_make},
        {{(agent / "copy" / "make").string(), "-c", "print(1)"}, "", other_make},
        {{"make", "-c", "print(1)"}, copy_first, other_make},
        {{"python3", "-c", "print(1)"}, "", not_listed("python3")},
        {{"./mymake", "--version"}, in_agent, not_listed("mymake")},
        {{"tool"}, "", not_listed("env")},  // its interpreter is not allowed
        {{"make", "--version"}, "", "exit 0"},
        {{"/usr/bin/make", "--version"}, "", "exit 0"},
        {{"mk"}, "", "exit 0"},  // allowed, and so is its interpreter
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(sandbox, c.argv, c.extra), c.expected) << json_list(c.argv);

    call(sandbox.socket(), "shutdown");
    daemon.wait();
}

}  // namespace
}  // namespace cw::e2e
