/*
 * Tests how the cinderwick CLI reports daemon calls and renders their results. It covers
 * DaemonCallError texts and exit statuses for an unavailable daemon versus a daemon refusal, and
 * how as_reported maps pipe-client failures. It also covers how settle_pid picks the pid and
 * daemon version for the status report, render_status, the pull timeout clamp and request
 * encoding, and event_line's one-line JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/daemon_call_error.h"
#include "cli/ipc.h"
#include "cli/status.h"
#include "cli/subscription.h"
#include "ipc/pipe_client.h"
#include "json/record.h"

namespace cw::cli {
namespace {

using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

TEST(CliDaemonCallError, ReportLines) {
    supervisor::Unavailable unavailable;
    unavailable.reason = supervisor::EnsureError::EndpointBindFailed;
    unavailable.last_error = "endpoint unreachable; spawn disabled";
    const DaemonCallError with_detail = DaemonCallError::unavailable(unavailable);
    // An unavailable daemon exits 69, while a refusal from a daemon that answered exits 1.
    EXPECT_EQ(with_detail.exit_status(), 69);
    EXPECT_EQ(daemon_error_text(with_detail, "rules list"),
              "cinderwick: rules list unavailable: requires live daemon IPC; refusing to synthesize empty or "
              "not-found data.\n"
              "  reason   : EndpointBindFailed\n"
              "  detail   : endpoint unreachable; spawn disabled\n");
    // With last_error empty, the detail line is left out and only the reason line follows the
    // headline.
    unavailable.last_error.clear();
    unavailable.reason = supervisor::EnsureError::BinaryNotFound;
    EXPECT_EQ(
        daemon_error_text(DaemonCallError::unavailable(unavailable), "jobs"),
        "cinderwick: jobs unavailable: requires live daemon IPC; refusing to synthesize empty or not-found "
        "data.\n"
        "  reason   : BinaryNotFound\n");

    const DaemonCallError refused = DaemonCallError::ipc({IpcErrorCode::RuleNotFound, "rule x not found"});
    EXPECT_EQ(refused.exit_status(), 1);
    EXPECT_EQ(daemon_error_text(refused, "rules show"),
              "cinderwick: rules show failed: RuleNotFound: rule x not found\n");
    // unexpected_variant builds an Internal error whose message names the method that got the
    // wrong response shape.
    EXPECT_EQ(daemon_error_text(unexpected_variant("policy_status"), "policy"),
              "cinderwick: policy failed: Internal: daemon returned an unexpected response variant for "
              "policy_status\n");
}

TEST(CliRequestPath, LocalFailuresAreTransportFailuresAndDaemonErrorsPassUnchanged) {
    using cw::ipc::pipe_client::Failure;
    using cw::ipc::pipe_client::Step;
    struct Case {
        Failure in;
        IpcError out;
    };
    // Every local step failure becomes Internal with "transport: " put before its message. Daemon
    // errors keep their code and text even when that text looks like a local one, so "transport:
    // upstream" is not prefixed a second time.
    const std::vector<Case> cases = {
        {Failure::local(Step::Deadline, "request timed out"),
         {IpcErrorCode::Internal, "transport: request timed out"}},
        {Failure::local(Step::ReplyTooLarge, "frame 262145 bytes > MAX_FRAME_BYTES 262144"),
         {IpcErrorCode::Internal, "transport: frame 262145 bytes > MAX_FRAME_BYTES 262144"}},
        {Failure::local(Step::Decode, "decode: EOF while parsing a value at line 1 column 0"),
         {IpcErrorCode::Internal, "transport: decode: EOF while parsing a value at line 1 column 0"}},
        {Failure::local(Step::RequestTooLarge, "payload 300000 bytes > MAX_FRAME_BYTES 262144"),
         {IpcErrorCode::Internal, "transport: payload 300000 bytes > MAX_FRAME_BYTES 262144"}},
        {Failure::local(Step::Encode, "serialize: bad"),
         {IpcErrorCode::Internal, "transport: serialize: bad"}},
        // The daemon's own refusals pass unchanged, whatever their text.
        {Failure::daemon({IpcErrorCode::RuleNotFound, "nope"}), {IpcErrorCode::RuleNotFound, "nope"}},
        {Failure::daemon({IpcErrorCode::FrameTooLarge, "payload 300000 bytes > MAX_FRAME_BYTES 262144"}),
         {IpcErrorCode::FrameTooLarge, "payload 300000 bytes > MAX_FRAME_BYTES 262144"}},
        {Failure::daemon({IpcErrorCode::Internal, "transport: upstream"}),
         {IpcErrorCode::Internal, "transport: upstream"}},
        {Failure::daemon({IpcErrorCode::MalformedJson, "decode: x"}),
         {IpcErrorCode::MalformedJson, "decode: x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cw::ipc::pipe_client::as_reported(c.in), c.out) << c.out.message;
}

TEST(CliStatus, PidComesFromTheOutcomeOrAMatchingPidFile) {
    const std::string endpoint = R"(\\.\pipe\cinderwick-me)";
    const supervisor::RunningDaemon same{4242, "0.1.40", endpoint};
    const supervisor::RunningDaemon other{4242, "0.1.40", "/tmp/other.sock"};
    const supervisor::EnsureOutcome running =
        supervisor::AlreadyRunning{supervisor::endpoint_kind(endpoint), std::nullopt};
    const supervisor::EnsureOutcome with_pid =
        supervisor::AlreadyRunning{supervisor::endpoint_kind(endpoint), 77};
    const supervisor::EnsureOutcome gone = supervisor::Unavailable{};
    struct Case {
        const supervisor::EnsureOutcome* outcome;
        std::optional<supervisor::RunningDaemon> pidfile;
        bool running;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> version;
    };
    // The pid file is used only when its endpoint equals the report's endpoint, and then it gives
    // both pid and version. A pid carried in the outcome wins and leaves the version absent. An
    // Unavailable outcome means not running, with neither pid nor version.
    const std::vector<Case> cases = {
        {&running, same, true, 4242, "0.1.40"},
        {&running, other, true, std::nullopt, std::nullopt},
        {&running, std::nullopt, true, std::nullopt, std::nullopt},
        {&with_pid, same, true, 77, std::nullopt},
        {&gone, same, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        StatusReport report;
        report.endpoint = endpoint;
        settle_pid(report, *c.outcome, c.pidfile);
        EXPECT_EQ(report.running, c.running);
        EXPECT_EQ(report.pid, c.pid);
        EXPECT_EQ(report.daemon_version, c.version);
    }

    // Fields are endpoint, running, pid, daemon version, log path, state dir and socket path. The
    // rendered "version" line is the CLI's own build version, not the daemon's, and the socket
    // path is shown in parentheses after the endpoint.
    StatusReport report{endpoint,
                        true,
                        4242,
                        "0.1.40",
                        "/s/logs/cinderwickd.log",
                        "/s",
                        "/run/user/1000/cinderwick/cinderwick-me.sock"};
    EXPECT_EQ(render_status(report),
              "cinderwick status:\n"
              "  version       : 0.1.46\n"
              "  endpoint      : \\\\.\\pipe\\cinderwick-me (socket "
              "/run/user/1000/cinderwick/cinderwick-me.sock)\n"
              "  daemon        : running\n"
              "  pid           : 4242\n"
              "  daemon_version: 0.1.40\n"
              "  log_path      : /s/logs/cinderwickd.log\n"
              "  state_dir     : /s\n");
    // When not running, pid prints "-", the daemon_version line is dropped, and each invalid byte
    // in a path comes out as the UTF-8 replacement character.
    report = {endpoint, false, std::nullopt, std::nullopt, "/s/\xff/l", "/s/\xff", std::nullopt};
    EXPECT_EQ(render_status(report),
              "cinderwick status:\n"
              "  version       : 0.1.46\n"
              "  endpoint      : \\\\.\\pipe\\cinderwick-me\n"
              "  daemon        : unavailable\n"
              "  pid           : -\n"
              "  log_path      : /s/\xEF\xBF\xBD/l\n"
              "  state_dir     : /s/\xEF\xBF\xBD\n");
}

TEST(CliSubscription, PullTimeoutAndRequest) {
    struct Case {
        std::optional<std::uint64_t> given;
        std::uint64_t sent;
    };
    // No value gives 1000, zero is raised to 1, and anything above 8000 is capped at 8000.
    for (const Case c :
         std::vector<Case>{{std::nullopt, 1000}, {0, 1}, {1, 1}, {8000, 8000}, {20000, 8000}}) {
        EXPECT_EQ(pull_timeout_ms(c.given), c.sent);
    }
    // max is left out when absent but written when it is 0. Keys come out in the order sub_id,
    // max, timeout_ms.
    EXPECT_EQ(json::encode(pull_request("s1", std::nullopt, 1000)),
              R"({"method":"subscription_pull","params":{"sub_id":"s1","timeout_ms":1000}})");
    EXPECT_EQ(json::encode(pull_request("s1", 0, 8000)),
              R"({"method":"subscription_pull","params":{"sub_id":"s1","max":0,"timeout_ms":8000}})");
}

TEST(CliSubscription, EventLineLeavesOutAnAbsentJob) {
    auto event = json::decode<cw::ipc::SubscriptionEvent>(
        R"({"bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":4,"event":{"event_id":"evt_0123456789abcdef0123456789abcdef","bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":4,"timestamp":"2026-12-15T10:00:00Z","severity":"high","kind":"panic","summary":"a\nb","source":{"probe_id":"prb_0123456789abcdef0123456789abcdef","source_type":"process","stream":"stderr"}}})");
    ASSERT_TRUE(event) << event.error().display();
    auto line = event_line(*event);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(R"({"bucket_id":"bkt_0123456789abcdef0123456789abcdef","seq":4,"event":{)"))
        << *line;
    EXPECT_TRUE(line->ends_with("}}\n"));
    // The only raw line feed is the final terminator, so each event stays on one line.
    EXPECT_EQ(line->find('\n'), line->size() - 1);  // the summary's line feed is escaped

    // Once job_id is set it is written between bucket_id and seq, while an absent job leaves no
    // key at all.
    event->job_id = core::JobId::parse("job_00000000000000000000000000000001").value();
    line = event_line(*event);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(
        R"({"bucket_id":"bkt_0123456789abcdef0123456789abcdef","job_id":"job_00000000000000000000000000000001","seq":4,)"));
}

}  // namespace
}  // namespace cw::cli
