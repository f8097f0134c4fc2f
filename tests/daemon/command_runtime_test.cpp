/*
 * Tests the command runtime through its IPC methods: starting a command with inline rules, and the
 * job status, output tail, bucket events and audit rows it leaves. It also covers the refusals
 * that happen before anything is created, and the shutdown steps that end running jobs. The
 * RuntimeFixture helpers start a command, wait for it to finish, and read a bucket's events and
 * the audit rows of one category, so each test checks the stored side effects as well as the
 * reply. Refusals come from a table, where each case names its error code, its exact message and
 * whether a command_rejected row is written. Real programs such as printf, seq, ls, timeout and
 * perl are spawned.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_fixture.h"
#include "sifters/rule_fixtures.h"

namespace cw::daemon {
namespace {

using cw::ipc::IpcErrorCode;
using cw::ipc::Method;
using sifters::testing::keyword_rule;
using sifters::testing::regex_rule;

class CommandRuntimeTest : public testing::RuntimeFixture {};

// Builds start parameters with only argv and the inline rules set; every other field keeps its
// default.
cw::ipc::CommandStartParams params_of(std::vector<std::string> argv,
                                      std::vector<core::RuleDefinition> rules = {}) {
    cw::ipc::CommandStartParams params;
    params.argv = std::move(argv);
    params.rules = std::move(rules);
    return params;
}

TEST_F(CommandRuntimeTest, MatchedLineThenExitEventStatusTailAndAuditSequence) {
    // printf writes three lines, and only "ERROR x" matches the keyword rule named err.
    const auto started = start({"printf", "a\nERROR x\nb\n"}, {keyword_rule("err", {"ERROR"})});
    EXPECT_EQ(started.cursor, 0u);
    const auto status = finished(started.job_id);

    EXPECT_EQ(kinds(events(started.bucket_id)), (std::vector<std::string>{"kw_err", "command_exited"}));
    EXPECT_EQ(status.state, core::JobState::Exited);
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.frames_total, 3u);
    EXPECT_EQ(status.frames_stdout, 3u);
    // Worked: "a" 1 + "ERROR x" 7 + "b" 1 = 9 bytes.
    EXPECT_EQ(status.bytes_total, 9u);     // the lines' bytes, without their line feeds
    EXPECT_EQ(status.events_emitted, 2u);  // the match and the exit event
    EXPECT_TRUE(status.duration_ms.has_value());
    EXPECT_FALSE(status.receipt.has_value());  // it produced an event

    // The second field asks for up to 50 lines; the output has only 3, so all come back
    // untruncated.
    const auto tail =
        ok<Method::command_output_tail, cw::ipc::CommandOutputTailResponse>({started.job_id, 50, 65536});
    EXPECT_EQ(tail.lines, (std::vector<std::string>{"a", "ERROR x", "b"}));
    EXPECT_EQ(tail.returned_lines, 3u);
    EXPECT_FALSE(tail.truncated_lines);

    // Exactly two rows: command_start with decision allow and the argv as metadata, then
    // command_exit with decision info and no reason, since the exit code was 0.
    const auto runtime = rows_of("command_runtime");
    ASSERT_EQ(runtime.size(), 2u);
    EXPECT_EQ(runtime[0].action, "command_start");
    EXPECT_EQ(runtime[0].decision, "allow");
    EXPECT_EQ(runtime[0].subject, started.job_id.to_string());
    EXPECT_EQ(runtime[0].metadata_json, R"({"argv":["printf","a\nERROR x\nb\n"]})");
    EXPECT_EQ(runtime[0].profile, "developer_local");
    EXPECT_EQ(runtime[1].action, "command_exit");
    EXPECT_EQ(runtime[1].decision, "info");
    EXPECT_FALSE(runtime[1].reason.has_value());
    std::vector<std::string> router;
    for (const auto& row : rows_of("router")) router.push_back(row.action);
    // One bucket_create, then one bucket_append each for the match and the exit event.
    EXPECT_EQ(router, (std::vector<std::string>{"bucket_create", "bucket_append", "bucket_append"}));
}

// seq prints 10 lines and no rule matches, so the receipt counts all 10 as suppressed and keeps
// the last five; the exit event is the only event.
TEST_F(CommandRuntimeTest, QuietCommandLeavesAReceiptWithItsLastLines) {
    const auto started = start({"seq", "1", "10"});
    const auto status = finished(started.job_id);
    ASSERT_TRUE(status.receipt.has_value());
    EXPECT_EQ(status.receipt->exit_code, 0);
    EXPECT_EQ(status.receipt->lines_suppressed, 10u);
    EXPECT_EQ(status.receipt->tail, (std::vector<std::string>{"6", "7", "8", "9", "10"}));
    EXPECT_FALSE(status.receipt->tail_incomplete);
    EXPECT_EQ(status.events_emitted, 1u);
    EXPECT_EQ(kinds(events(started.bucket_id)), (std::vector<std::string>{"command_exited"}));
}

TEST_F(CommandRuntimeTest, NonZeroExitAndSignalDeathAreFailures) {
    // ls exits with 2 for a missing directory, which makes the job Failed with a command_failed
    // event.
    const auto exit2 = start({"ls", "/cw-no-such-directory"});
    const auto failed = finished(exit2.job_id);
    EXPECT_EQ(failed.state, core::JobState::Failed);
    EXPECT_EQ(failed.exit_code, 2);
    const auto bucket = events(exit2.bucket_id);
    ASSERT_EQ(kinds(bucket), (std::vector<std::string>{"command_failed"}));
    const auto exit_row = rows_of("command_runtime").back();
    EXPECT_EQ(exit_row.action, "command_exit");
    // The exit row's reason is "nonzero exit: " followed by the failure event's summary.
    EXPECT_EQ(exit_row.reason, "nonzero exit: " + bucket[0].summary);

    // A child killed by a signal reports 128 + the signal's number.
    const auto killed = start({"timeout", "-s", "KILL", "--foreground", "0.2", "sleep", "30"});
    const auto status = finished(killed.job_id);
    EXPECT_EQ(status.state, core::JobState::Failed);
    EXPECT_EQ(status.exit_code, 128 + 9);
}

TEST_F(CommandRuntimeTest, MissingProgramLeavesItsSpawnErrorRowAndItsBucket) {
    // Spawning a missing program is an Internal error that carries the OS error text.
    const auto error = refused<Method::command_start_combed>(params_of({"cw-no-such-program"}));
    EXPECT_EQ(error.code, IpcErrorCode::Internal);
    EXPECT_EQ(error.message, "process spawn error: No such file or directory (os error 2)");
    const auto runtime = rows_of("command_runtime");
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_EQ(runtime[0].action, "command_start");
    // Unlike a policy refusal, the spawn failure leaves one command_start row with decision error
    // and the program name as subject.
    EXPECT_EQ(runtime[0].decision, "error");
    EXPECT_EQ(runtime[0].reason, "spawn failed: No such file or directory (os error 2)");
    EXPECT_EQ(runtime[0].subject, "cw-no-such-program");
    // The bucket created before the spawn attempt is kept.
    EXPECT_EQ(state->buckets->list_ids().size(), 1u);
}

struct Refusal {
    std::string name;
    cw::ipc::CommandStartParams params;
    IpcErrorCode code;
    std::string message;
    // When false, the refusal writes no audit row at all.
    bool rejected_row = false;  ///< a command_rejected row is written
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> table;
    const auto argv = [](std::vector<std::string> items) {
        cw::ipc::CommandStartParams params;
        params.argv = std::move(items);
        return params;
    };
    // The placeholder takes the interpreter's name: "/bin/bash" is reported as "bash" and
    // "CMD.EXE" as "cmd.exe", so the check drops the path and ignores case.
    const std::string shell_text =
        "shell interpreter '{}' denied; command_start_combed is not a shell bridge";
    const auto shell = [&](std::string entry) { return fmt::format(fmt::runtime(shell_text), entry); };
    table.push_back({"bash_by_path", argv({"/bin/bash", "-c", "x"}), IpcErrorCode::ShellInterpreterDenied,
                     shell("bash"), true});
    table.push_back({"cmd_exe_any_case", argv({"CMD.EXE"}), IpcErrorCode::ShellInterpreterDenied,
                     shell("cmd.exe"), true});
    table.push_back(
        {"sh_before_policy", argv({"sh"}), IpcErrorCode::ShellInterpreterDenied, shell("sh"), true});
    // sudo given by full path is reported by its bare name.
    table.push_back({"closed_deny_set", argv({"/usr/bin/sudo", "true"}), IpcErrorCode::PolicyDenied,
                     "command 'sudo' is in the closed deny set (sudo/doas/su/pkexec/kexec)", true});
    // Argument-shape refusals leave rejected_row false: they write no row.
    table.push_back({"empty_argv", argv({}), IpcErrorCode::ArgvInvalid, "argv must not be empty"});
    table.push_back({"257_items", argv(std::vector<std::string>(257, "x")), IpcErrorCode::ArgvInvalid,
                     "argv too long: 257"});
    // The fourth item is over the per-item cap, and the message names it by its 0-based index, 3.
    table.push_back({"item_of_4097_bytes", argv({"a", "b", "c", std::string(4097, 'x')}),
                     IpcErrorCode::ArgvInvalid, "argv[3] is 4097 bytes; exceeds per-item cap"});
    auto env = argv({"true"});
    // Both the env entries (257) and the rules (65) exceed their caps; the env message is
    // expected, so env is checked before rules.
    env.env.assign(257, {"A", "1"});
    env.rules.assign(65, keyword_rule("k", {"x"}));
    table.push_back({"257_env_entries_first", env, IpcErrorCode::ArgvInvalid, "env entries 257 exceed cap"});
    auto rules = argv({"true"});
    rules.rules.assign(65, keyword_rule("k", {"x"}));
    table.push_back({"65_rules", rules, IpcErrorCode::ArgvInvalid, "inline rules 65 exceed cap"});
    // The explicit length keeps the embedded NUL, which a plain C string literal would end at.
    table.push_back({"nul_in_argv", argv({"true", std::string("a\0b", 3)}), IpcErrorCode::ArgvInvalid,
                     "argv[1] contains a NUL byte"});
    auto nul_name = argv({"true"});
    // The first entry is valid; the second has '=' in its name, so the reported index is 1.
    nul_name.env = {{"OK", "1"}, {"A=B", "1"}};
    table.push_back({"env_name_with_equals", nul_name, IpcErrorCode::ArgvInvalid,
                     "env entry 1 has an invalid name (empty, '=' or NUL)"});
    auto empty_name = argv({"true"});
    empty_name.env = {{"", "1"}};
    table.push_back({"empty_env_name", empty_name, IpcErrorCode::ArgvInvalid,
                     "env entry 0 has an invalid name (empty, '=' or NUL)"});
    auto nul_value = argv({"true"});
    nul_value.env = {{"A", std::string("1\0", 2)}};
    table.push_back(
        {"nul_in_env_value", nul_value, IpcErrorCode::ArgvInvalid, "env entry 0 value contains a NUL byte"});
    auto nul_cwd = argv({"true"});
    // Length 9 keeps the bytes after the NUL in the path.
    nul_cwd.cwd = std::filesystem::path(std::string("/tmp\0/etc", 9));
    table.push_back({"nul_in_cwd", nul_cwd, IpcErrorCode::ArgvInvalid, "cwd contains a NUL byte"});
    auto ssh = argv({"true"});
    ssh.environment = cw::ipc::EnvironmentSpec{cw::ipc::EnvironmentSpec::SshHost{"h"}};
    table.push_back({"ssh_host", ssh, IpcErrorCode::Internal,
                     "environment not available: SSH runner not implemented (host=h)"});
    auto wsl_empty = argv({"true"});
    wsl_empty.environment = cw::ipc::EnvironmentSpec{cw::ipc::EnvironmentSpec::WslDistro{""}};
    table.push_back({"wsl_empty_distro", wsl_empty, IpcErrorCode::Internal,
                     "runner bootstrap failed: empty WSL distro name"});
    auto wsl = argv({"true"});
    wsl.environment = cw::ipc::EnvironmentSpec{cw::ipc::EnvironmentSpec::WslDistro{"Ubuntu"}};
    // The expected text depends on the wsl command being absent from the test host.
    table.push_back({"wsl_without_wsl_exe", wsl, IpcErrorCode::Internal,
                     "runner bootstrap failed: wsl whoami: No such file or directory (os error 2)"});
    return table;
}

TEST_F(CommandRuntimeTest, RefusalsCreateNothing) {
    for (const auto& refusal : refusals()) {
        SCOPED_TRACE(refusal.name);
        const auto before = rows_of("command_runtime").size();
        const auto error = refused<Method::command_start_combed>(refusal.params);
        EXPECT_EQ(error.code, refusal.code);
        EXPECT_EQ(error.message, refusal.message);
        const auto after = rows_of("command_runtime");
        // A case adds one row only when it expects command_rejected; every other refusal adds
        // none.
        ASSERT_EQ(after.size(), before + (refusal.rejected_row ? 1 : 0));
        if (refusal.rejected_row) {
            EXPECT_EQ(after.back().action, "command_rejected");
            EXPECT_EQ(after.back().decision, "deny");
        }
    }
    // After every case: no bucket exists and no router row was written.
    EXPECT_TRUE(state->buckets->list_ids().empty());
    EXPECT_TRUE(rows_of("router").empty());
}

TEST_F(CommandRuntimeTest, CompileFailureCreatesNothing) {
    // "(unclosed" does not compile as a regex.
    const auto error =
        refused<Method::command_start_combed>(params_of({"true"}, {regex_rule("bad", "(unclosed")}));
    EXPECT_EQ(error.code, IpcErrorCode::RuleInvalid);
    // rfind with position 0 checks that the message starts with this prefix; the compiler's own
    // text that follows is not pinned.
    EXPECT_EQ(error.message.rfind("inline rule compile failed: rule 'bad' ", 0), 0u) << error.message;
    EXPECT_TRUE(state->buckets->list_ids().empty());
    // A compile failure leaves no runtime row, unlike the shell and deny-set refusals.
    EXPECT_TRUE(rows_of("command_runtime").empty());
}

TEST_F(CommandRuntimeTest, LongArgvStillLeavesItsRows) {
    // 256 items of 128 bytes would make metadata of about 33 KiB: the store would refuse the row.
    std::vector<std::string> argv{"true"};
    // The result is 256 items: "true" followed by 255 copies of 200 bytes.
    argv.resize(256, std::string(200, 'x'));
    const auto started = start(argv);
    finished(started.job_id);
    const auto runtime = rows_of("command_runtime");
    ASSERT_EQ(runtime.size(), 2u);
    for (const auto& row : runtime) {
        ASSERT_TRUE(row.metadata_json.has_value());
        EXPECT_LE(row.metadata_json->size(), store::MAX_AUDIT_METADATA_BYTES);
        // Both the start and the exit row fit the store's metadata limit by truncating the argv
        // and marking it argv_truncated.
        EXPECT_NE(row.metadata_json->find(R"(,"argv_truncated":)"), std::string::npos);
    }
}

TEST_F(CommandRuntimeTest, StatusAndTailOfUnknownJobs) {
    // A freshly generated id belongs to no job.
    const auto id = core::JobId::generate();
    const auto status = refused<Method::command_status>({id});
    EXPECT_EQ(status.code, IpcErrorCode::UnknownJob);
    EXPECT_EQ(status.message, "unknown job: " + id.to_string());
    const auto tail = refused<Method::command_output_tail>({id, 5, 100});
    EXPECT_EQ(tail.code, IpcErrorCode::UnknownJob);
    EXPECT_EQ(tail.message, "unknown job: " + id.to_string());
}

TEST_F(CommandRuntimeTest, OutputTailClampsAndKeepsTheNewestLine) {
    const auto started = start({"seq", "1", "300"});
    finished(started.job_id);
    const auto capped =
        ok<Method::command_output_tail, cw::ipc::CommandOutputTailResponse>({started.job_id, 1000, 100000});
    // 1000 lines are asked for but 200 come back, ending with the newest line "300".
    EXPECT_EQ(capped.returned_lines, 200u);
    EXPECT_EQ(capped.lines.back(), "300");
    EXPECT_TRUE(capped.truncated_lines);
    const auto none =
        ok<Method::command_output_tail, cw::ipc::CommandOutputTailResponse>({started.job_id, 0, 100});
    EXPECT_TRUE(none.lines.empty());
    // Asking for 0 lines returns none yet still reports truncation, since output exists.
    EXPECT_TRUE(none.truncated_lines);
}

TEST_F(CommandRuntimeTest, ShutdownStepsEndRunningJobsAndRecordNothing) {
    // One job ends on SIGTERM; one ignores it and needs the SIGKILL (its own sleeps do not ignore it).
    const auto plain = start({"sleep", "60"});
    // $| = 1 flushes "ready" at once; the frame wait below then ensures the TERM handler is in
    // place before any signal is sent.
    const auto stubborn = start({"perl", "-e", "$SIG{TERM} = 'IGNORE'; $| = 1; print qq(ready\n); sleep 60"});
    ASSERT_TRUE(eventually([&] { return state->contexts->frame_count(stubborn.probe_id) > 0; }));
    ASSERT_EQ(state->commands->watching(), 2u);

    // TERM goes to both jobs; only the plain sleep ends, which leaves one watched job.
    EXPECT_EQ(state->commands->terminate_running(), 2u);
    ASSERT_TRUE(eventually([&] { return state->commands->watching() == 1; }));
    EXPECT_EQ(state->commands->kill_running(), 1u);
    ASSERT_TRUE(eventually([&] { return state->commands->watching() == 0; }));

    // The shutdown steps end the jobs without exit rows, without a change of job state and without
    // bucket events.
    for (const auto& row : rows_of("command_runtime")) EXPECT_NE(row.action, "command_exit");
    EXPECT_EQ(status(plain.job_id).state, core::JobState::Running);
    EXPECT_TRUE(events(stubborn.bucket_id).empty());
}

TEST_F(CommandRuntimeTest, CommandsRunToTheirEndWhileEveryHandlerThreadIsBlocked) {
    // Handler jobs that hold their threads (a store round trip behind the busy timeout) must not stop
    // a command's output from being read: the probes run on threads of their own.
    constexpr int kJobs = 32;  // more than the handler pool's threads
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int done = 0;
    for (int i = 0; i < kJobs; ++i) {
        // Each job holds a handler thread until open is set, so no handler thread is free while
        // the command runs.
        state->blocking->post([&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return open; });
            ++done;
            changed.notify_all();
        });
    }
    CommandStartRequest request;
    request.argv = {"seq", "1", "100000"};  // more than a pipe holds
    auto started = state->commands->start(std::move(request));
    // Decided before the blocked jobs are released, so the command must have finished while every
    // handler thread was held.
    const bool ended = started && eventually([&] {
                           auto snapshot = state->commands->job_snapshot(started->job_id);
                           return snapshot && snapshot->state == core::JobState::Exited;
                       });
    {
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done == kJobs; });  // they use this frame
    }
    // Asserted only after the jobs are released and done, so a failed assertion never returns
    // while they still use the mutex and flags.
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(ended);
    // seq 1 100000 prints one line per number, and each line is one frame.
    EXPECT_EQ(state->commands->job_snapshot(started->job_id)->frames_total, 100'000u);
}

}  // namespace
}  // namespace cw::daemon
