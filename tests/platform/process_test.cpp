/*
 * Tests spawn_process, which starts a child from SpawnOptions with its output on pipes and returns
 * a handle for taking those pipes, waiting, polling and killing. The helpers build options for a
 * shell script or a direct argv and run a child to completion. Later tests check interpreter_line,
 * which parses a script's first line. They also check open_program, whose opened file a spawn can
 * run in place of a path search.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace cw::platform {
namespace {

// Reads to end of input, retrying after EINTR and stopping at any other error with what it has;
// taking the UniqueFd by value closes the pipe on return.
std::string read_all(UniqueFd fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

struct Run {
    std::string out;
    std::string err;
    ExitStatus status;
};

// On a failed spawn the failure is recorded and an empty Run is returned, so the caller's
// expectations fail on empty fields instead of crashing.
Run run(SpawnOptions options) {
    auto child = spawn_process(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().display());
    if (!child) return {};
    Run result;
    // Both pipes are drained before wait, so the child is reaped only after its output has been
    // read.
    result.out = read_all(child->take_stdout());
    result.err = read_all(child->take_stderr());
    auto status = child->wait();
    EXPECT_TRUE(status.has_value());
    if (status) result.status = *status;
    return result;
}

SpawnOptions shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"sh", "-c", script};
    return options;
}

SpawnOptions command(std::vector<std::string> argv, std::optional<std::filesystem::path> cwd = {}) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.cwd = std::move(cwd);
    return options;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    const auto result = run(shell("echo out; echo err >&2; exit 3"));
    EXPECT_EQ(result.out, "out\n");
    EXPECT_EQ(result.err, "err\n");
    // For a normal exit, platform_code gives the same number as code.
    EXPECT_EQ(result.status.code, 3);
    EXPECT_EQ(result.status.platform_code(), 3u);
}

TEST(Process, ChildGetsNullInputAndOnlyTheThreeStandardDescriptors) {
    // A descriptor of ours that is not close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // ls runs as a child of the shell and lists the shell's descriptors, not its own.
    const auto result = run(shell("cat; ls /proc/$$/fd; readlink /proc/$$/fd/0"));
    ::close(leaked);
    // cat prints nothing because the child's stdin is /dev/null, and the shell shows only
    // descriptors 0, 1 and 2, so leaked was closed in the child.
    EXPECT_EQ(result.out, "0\n1\n2\n/dev/null\n");
}

TEST(Process, SignalsAreResetAndTheChildLeadsItsOwnGroup) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t previous;
    // SIGUSR1 is blocked and SIGUSR2 ignored in this process only around the spawn, then both are
    // restored, so the child's status shows whether spawn_process reset them.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_usr2 {};
    ::sigaction(SIGUSR2, &ignore, &old_usr2);

    // Started directly, without a shell that would change its own mask around fork.
    auto child = spawn_process(
        command({"sed", "-n", "s/^\\(SigBlk\\|SigIgn\\|NSpgid\\):\\t//p", "/proc/self/status"}));
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(child.has_value());
    std::istringstream out(read_all(child->take_stdout()));
    ASSERT_TRUE(child->wait().has_value());
    std::string group, blocked, ignored;
    // /proc/self/status lists NSpgid before SigBlk and SigIgn, which fixes the order these are
    // read in.
    out >> group >> blocked >> ignored;
    EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
    // Signals 32 and up belong to the C library, which keeps its own two ignored in every child.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
    // A group id equal to the child's pid means the child leads its own process group.
    EXPECT_EQ(group, std::to_string(child->pid()));
}

TEST(Process, EnvironmentOverridesApplyInOrderAndSteerTheProgramSearch) {
    test_support::TempDir dir;
    {
        std::ofstream tool(dir.sub("cw-test-tool"));
        tool << "#!/bin/sh\necho tool \"$CW_TEST_VALUE\"\n";
    }
    ::chmod(dir.sub("cw-test-tool").c_str(), 0755);
    SpawnOptions options = command({"cw-test-tool"});
    // The second CW_TEST_VALUE overrides the first, and the PATH given here is the one used to
    // find cw-test-tool.
    options.env = {{"CW_TEST_VALUE", "first"}, {"PATH", dir.path().string()}, {"CW_TEST_VALUE", "second"}};
    EXPECT_EQ(run(options).out, "tool second\n");
}

TEST(Process, RelativePathEntriesAreSearchedInTheChildsWorkingDirectory) {
    test_support::TempDir job;
    test_support::TempDir daemon;
    const auto install = [](const test_support::TempDir& dir, const std::string& name,
                            const std::string& says) {
        std::filesystem::create_directories(dir.path() / "bin");
        const std::string path = (dir.path() / "bin" / name).string();
        std::ofstream(path) << "#!/bin/sh\necho " << says << "\n";
        ::chmod(path.c_str(), 0755);
    };
    install(job, "cw-job-tool", "job");
    install(daemon, "cw-daemon-tool", "daemon");
    const auto previous = std::filesystem::current_path();
    // The test's own working directory moves to the daemon's, so a relative PATH entry could be
    // resolved against either directory.
    std::filesystem::current_path(daemon.path());

    SpawnOptions options = command({"cw-job-tool"}, job.path());
    // bin is relative, so it must be searched under the job's cwd, where cw-job-tool is found.
    options.env = {{"PATH", "bin"}};
    EXPECT_EQ(run(options).out, "job\n");
    // Found beside the daemon but not beside the job: the exec after the chdir would not find it either.
    options.argv = {"cw-daemon-tool"};
    auto child = spawn_process(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, SpawnError::Kind::ProgramNotFound);
    std::filesystem::current_path(previous);
}

TEST(Process, SpawnFailuresAreToldApart) {
    test_support::TempDir dir;
    { std::ofstream file(dir.sub("plain")); }
    struct Case {
        SpawnOptions options;
        SpawnError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {command({}), SpawnError::Kind::InvalidInput, "argv must not be empty"},
        {command({"cw-no-such-program-anywhere"}), SpawnError::Kind::ProgramNotFound, "program not found"},
        {command({dir.sub("missing")}), SpawnError::Kind::ProgramNotFound, "program not found"},
        {command({"sh"}, dir.path() / "gone"), SpawnError::Kind::WorkingDirectoryNotFound,
         "working directory '" + dir.sub("gone") + "' is not usable: No such file or directory (os error 2)"},
        {command({"sh"}, dir.path() / "plain"), SpawnError::Kind::WorkingDirectoryNotFound,
         "working directory '" + dir.sub("plain") + "' is not usable: Not a directory (os error 20)"},
        {command({dir.sub("plain")}), SpawnError::Kind::Os, "Permission denied (os error 13)"},
        {command({std::string("a\0b", 3)}), SpawnError::Kind::InvalidInput, "argument 0 contains a NUL byte"},
    };
    // Each case checks both kind and full text; plain is an empty file without execute permission,
    // so running it gives EACCES, while using it as a working directory gives ENOTDIR.
    for (const auto& c : cases) {
        auto child = spawn_process(c.options);
        ASSERT_FALSE(child.has_value()) << c.text;
        EXPECT_EQ(child.error().kind, c.kind) << c.text;
        EXPECT_EQ(child.error().display(), c.text);
    }
}

TEST(Process, WorkingDirectoryIsApplied) {
    test_support::TempDir dir;
    SpawnOptions options = shell("pwd");
    options.cwd = dir.path();
    EXPECT_EQ(run(options).out, dir.path().string() + "\n");
}

TEST(Process, KillEndsTheChildAndItsGroupAndWaitRepeats) {
    // The shell starts sleep in the background, prints once, and then waits for it.
    auto child = spawn_process(shell("sleep 30 & echo started; wait"));
    ASSERT_TRUE(child.has_value());
    UniqueFd out = child->take_stdout();
    char buffer[16];
    ASSERT_GT(::read(out.get(), buffer, sizeof buffer), 0);
    ASSERT_TRUE(child->try_wait().has_value());
    // try_wait succeeds with an empty optional while the child still runs.
    EXPECT_FALSE(child->try_wait()->has_value());
    ASSERT_TRUE(child->kill().has_value());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    // 137 is 128 plus SIGKILL's number, 9, as a shell reports a death by signal.
    EXPECT_EQ(status->platform_code(), 137u);
    // The background sleep held the pipe; it died with the group, so the pipe reaches end of input.
    EXPECT_EQ(read_all(std::move(out)), "");
    // A later wait gives the same status again, while kill on a reaped child fails.
    EXPECT_EQ(child->wait()->signal, SIGKILL);
    EXPECT_FALSE(child->kill().has_value());
}

TEST(Process, TheFirstLineOfAScriptIsReadAsTheKernelReadsIt) {
    using Line = InterpreterLine;
    const std::string x300(300, 'x');
    struct Case {
        std::string head;
        std::optional<Line> line;  ///< none: not a script
        int error = 0;
    };
    // In the cut case, "#!/bin/sh " is 10 bytes and 245 x follow, 255 bytes in all, one short of
    // 256.
    const std::vector<Case> cases = {
        {"#!/bin/sh\n", Line{"/bin/sh", std::nullopt}},
        {"#! \t/bin/sh  -e  x \t\nmore", Line{"/bin/sh", "-e  x"}},
        {"#!/usr/bin/env -S a b\n", Line{"/usr/bin/env", "-S a b"}},
        {"#!/bin/sh", Line{"/bin/sh", std::nullopt}},
        {"#!/bin/sh\r\n", Line{"/bin/sh\r", std::nullopt}},  // only blanks and tabs are trimmed
        {"#!/bin/sh -x\r\n", Line{"/bin/sh", "-x\r"}},
        {std::string("#!/bin/echo\0 x\n", 15), Line{"/bin/echo", std::nullopt}},
        {std::string("#!/bin/x a\0b\n", 13), Line{"/bin/x", "a"}},
        {"#!/bin/sh " + x300, Line{"/bin/sh", std::string(245, 'x')}},  // the argument is cut at 256
        {"#!", Line{"", std::nullopt}},
        {"#!\n", std::nullopt, ENOEXEC},
        {"#!  \t \n", std::nullopt, ENOEXEC},
        {"#!/" + x300, std::nullopt, ENOEXEC},  // the name may be cut off
        {"# !/bin/sh\n", std::nullopt},
        {"\x7f"
         "ELF",
         std::nullopt},
        {"", std::nullopt},
    };
    // Per these cases, the first blank ends the name, the rest up to the line end is one argument
    // with inner blanks kept, and a NUL ends the line. A line with no name, or a name cut off, is
    // ENOEXEC.
    for (const auto& c : cases) {
        const auto line = interpreter_line(c.head);
        if (c.error != 0) {
            ASSERT_FALSE(line.has_value()) << c.head;
            EXPECT_EQ(line.error().code, c.error) << c.head;
            continue;
        }
        ASSERT_TRUE(line.has_value()) << c.head;
        EXPECT_EQ(*line, c.line) << c.head;
    }
}

// An opened program runs as the kernel would run it at its path: the same interpreters with the same
// arguments, or the same failure before anything starts.
TEST(Process, AnOpenedProgramRunsAsTheKernelRunsIt) {
    test_support::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& text, mode_t mode = 0755) {
        std::ofstream(dir.sub(name), std::ios::binary) << text;
        ::chmod(dir.sub(name).c_str(), mode);
        return dir.sub(name);
    };
    std::filesystem::create_directory(dir.path() / "bin");
    // bin/show links to printf, so the relative interpreter bin/show resolves only against the
    // children's working directory, dir.
    std::filesystem::create_symlink("/usr/bin/printf", dir.path() / "bin" / "show");
    const std::string show = write("show", "#!/usr/bin/printf %s|\n");
    std::string nested = show;
    for (int level = 1; level <= 5; ++level)
        nested = write("nested" + std::to_string(level), "#!" + nested + " a" + std::to_string(level) + "\n");
    const std::vector<std::string> programs = {
        show,
        write("blanks", "#! \t/usr/bin/printf \t%s|\t \n"),
        dir.sub("nested4"),  // five scripts deep: the kernel's limit
        nested,              // six
        write("relative", "#!bin/show [%s]\n"),
        write("carriage", "#!/usr/bin/printf\r\n"),
        write("readable_only", "#!/usr/bin/printf %s|\n", 0644),
        write("bad_interpreter", "#!" + dir.sub("readable_only") + "\n"),
        write("missing", "#!" + dir.sub("none") + "\n"),
        write("directory", "#!" + dir.path().string() + "\n"),
        write("empty", "#!"),
        write("blank", "#!  \n"),
        "/usr/bin/printf",
    };
    for (const auto& program : programs) {
        SpawnOptions by_kernel = command({program, "%s.", "x y"}, dir.path());
        SpawnOptions opened = by_kernel;
        // open_program gets the same cwd as the kernel run, and whether the kernel spawn succeeds
        // decides what open_program must return.
        auto file = open_program(program, "/usr/bin:/bin", dir.path());
        auto child = spawn_process(by_kernel);
        if (!child) {
            ASSERT_FALSE(file.has_value()) << program << ": the kernel says " << child.error().display();
            // Failures must match in text, so open_program reports the same error the kernel
            // gives.
            EXPECT_EQ(file.error().display(), child.error().display()) << program;
            continue;
        }
        ASSERT_TRUE(file.has_value()) << program << ": " << file.error().display();
        // With program set, the spawn runs the opened file instead of searching for argv[0], and
        // its output must equal the kernel run's.
        opened.program = std::make_shared<const ProgramFile>(std::move(*file));
        const std::string expected = read_all(child->take_stdout());
        (void)child->wait();
        EXPECT_EQ(run(opened).out, expected) << program;
    }
}

// A file we may run but not read may be a script, whose interpreter cannot be known.
TEST(Process, AProgramThatCannotBeReadIsMarkedSo) {
    // Mode 0111 makes the file executable but unreadable only for a non-root user, since root may
    // read any file.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    test_support::TempDir dir;
    std::ofstream(dir.sub("hidden")) << "#!/bin/true\n";
    ::chmod(dir.sub("hidden").c_str(), 0111);
    auto file = open_program(dir.sub("hidden"), "/usr/bin:/bin", std::nullopt);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    // unread is set and no interpreter is recorded, because the script's first line could not be
    // read.
    EXPECT_TRUE(file->unread);
    EXPECT_FALSE(file->interpreter);
}

}  // namespace
}  // namespace cw::platform
