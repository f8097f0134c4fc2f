// From the error line a child writes to the tool result an agent reads: cinderwick-mcp is started the
// way an MCP host starts it (stdio, JSON-RPC lines) and starts the daemon. The child is this program
// in emitter mode: it stamps CLOCK_MONOTONIC into its error line, writes it to stderr and exits 1, as a
// failing compiler does; the inline rule captures the stamp, so latency = receipt time - stamp.
// Measured through `run_and_watch` (one call) and through `bucket_wait` (a start, then a pending
// wait that the line wakes). Prints p50/p99 of both; the last line is the ratio of their p50s.
// Beside them, what the path is made of at the same load: the same bucket_wait sent straight to the
// daemon's socket (no adapter between), and one thread wake-up through a pipe (a thread blocked in
// read(2), as this client blocks on the adapter's output), the unit every hop of the path costs, 2 ms
// and 300 ms apart (the second as idle as the threads each line of the path wakes), and the path's
// first hop alone: the emitter child writing to a pipe this program reads. The load average is printed
// before and after, since every figure here moves with it.
// Before it, the byte ratio on a build log: `cc` over a generated project of C files full of -Wall and
// -Wextra warnings and a few errors, run through `run_and_watch` with an error rule (and once more with
// a warning rule as well); the whole response line against the bytes the compiler wrote. Each build run
// also reports whether the call ended with the job finished and how many rule signals the bucket holds
// once the compiler has exited: a call whose cycles run out returns only what its cycles collected.
// Usage: bench_signal_latency [ITERATIONS] [MCP_BINARY DAEMON_BINARY]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_client.h"
#include "core/ids.h"
#include "ipc/frame_codec.h"
#include "ipc/request.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

extern char** environ;

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

int emit(int delay_ms) {
    // The line is formatted and write(2) called once before the sleep: the first call of each resolves
    // its symbol and faults its code in, which is this process's start-up, not the path measured.
    std::string line = fmt::format("bench.c:1:1: error: latency probe t={}\n", monotonic_ns());
    (void)!::write(2, line.data(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    line = fmt::format("bench.c:1:1: error: latency probe t={}\n", monotonic_ns());
    (void)!::write(2, line.data(), line.size());
    return 1;
}

struct Adapter {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string buffered;
    std::uint64_t next_id = 1;
    std::size_t last_response_bytes = 0;

    bool start(const std::string& mcp, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(mcp.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, mcp.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_child = in[1];
        from_child = out[0];
        return rc == 0;
    }

    void send(const std::string& line) {
        std::string framed = line + "\n";
        (void)!::write(to_child, framed.data(), framed.size());
    }

    std::optional<std::string> read_line() {
        for (;;) {
            auto nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return line;
            }
            char chunk[65536];
            ssize_t n = ::read(from_child, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

    /// Sends a request and returns its response, skipping notifications.
    std::optional<cw::json::Value> request(std::string_view method, const cw::json::Value& params) {
        cw::json::Value message(cw::json::Object{});
        message.set("jsonrpc", "2.0");
        message.set("id", next_id);
        message.set("method", std::string(method));
        message.set("params", params);
        const std::uint64_t id = next_id++;
        send(cw::json::to_text(message));
        for (;;) {
            auto line = read_line();
            if (!line) return std::nullopt;
            auto value = cw::json::parse(*line);
            if (!value) continue;
            const auto* got = value->find("id");
            if (got && got->kind() == cw::json::Kind::unsigned_integer && got->as_unsigned() == id) {
                last_response_bytes = line->size() + 1;
                return std::move(*value);
            }
        }
    }

    /// The tool result's parsed text, or none for an error.
    std::optional<cw::json::Value> call_tool(std::string_view name, cw::json::Value arguments,
                                             std::uint64_t* received_ns) {
        cw::json::Value params(cw::json::Object{});
        params.set("name", std::string(name));
        params.set("arguments", std::move(arguments));
        auto response = request("tools/call", params);
        if (received_ns) *received_ns = monotonic_ns();
        if (!response) return std::nullopt;
        const auto* result = response->find("result");
        if (!result) {
            fmt::print(stderr, "{} failed: {}\n", name, cw::json::to_text(*response));
            return std::nullopt;
        }
        const auto& text = result->find("content")->as_array().at(0).find("text")->as_string();
        auto parsed = cw::json::parse(text);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
};

cw::json::Value probe_rule() {
    return cw::json::parse(
               R"j({"kind":"regex","pattern":"error: latency probe t=(?P<t>\\d+)","captures":["t"],)j"
               R"j("severity":"high","event_kind":"latency_probe","stream":"stderr"})j")
        .value();
}

cw::json::Value start_arguments(const std::string& self, int delay_ms) {
    cw::json::Value args(cw::json::Object{});
    cw::json::Value argv(cw::json::Array{});
    argv.push(self);
    argv.push("--emit");
    argv.push(std::to_string(delay_ms));
    args.set("argv", std::move(argv));
    cw::json::Value rules(cw::json::Array{});
    rules.push(probe_rule());
    args.set("rules", std::move(rules));
    return args;
}

std::optional<std::uint64_t> stamp_of(const cw::json::Value& events) {
    if (!events.is_array()) return std::nullopt;
    for (const auto& event : events.as_array()) {
        const auto* captures = event.find("captures");
        const auto* t = captures ? captures->find("t") : nullptr;
        if (t && t->is_string()) return std::stoull(t->as_string());
    }
    return std::nullopt;
}

/// A project of `files` C files, each with warnings of several kinds; every `error_every`-th file also
/// has one error. Returns the compile command's argv (relative names, run in `dir`).
std::vector<std::string> write_project(const std::string& dir, int files, int error_every) {
    std::vector<std::string> argv = {"cc", "-Wall", "-Wextra", "-c"};
    for (int f = 0; f < files; ++f) {
        const std::string name = fmt::format("unit{:02}.c", f);
        std::ofstream out(dir + "/" + name);
        out << "#include <stdio.h>\n#include <string.h>\n\n";
        for (int i = 0; i < 12; ++i) {
            out << fmt::format(
                "int unit{0}_step{1}(int count, unsigned limit, const char *text) {{\n"
                "    int unused_{1} = {1};\n"
                "    if (count < limit) printf(\"%d\\n\", (int)strlen(text));\n"
                "    char buffer[8];\n"
                "    sprintf(buffer, \"%s\", text);\n"
                "}}\n\n",
                f, i);
        }
        if (error_every > 0 && f % error_every == error_every - 1) {
            out << fmt::format("int unit{}_broken(void) {{\n    int value = 1\n    return value;\n}}\n", f);
        }
        argv.push_back(name);
    }
    return argv;
}

/// The bytes the command writes to stdout and stderr together, run directly in `dir`.
std::size_t raw_output_bytes(const std::string& dir, const std::vector<std::string>& argv) {
    std::string command = "cd '" + dir + "' &&";
    for (const auto& a : argv) command += " '" + a + "'";
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::size_t total = 0;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) total += n;
    ::pclose(pipe);
    return total;
}

cw::json::Value build_rule(std::string_view level, std::string_view severity) {
    cw::json::Value rule(cw::json::Object{});
    rule.set("kind", "regex");
    rule.set("pattern",
             fmt::format(R"(^(?P<file>[^:]+):(?P<line>\d+):(?P<col>\d+): {}: (?P<message>.*)$)", level));
    cw::json::Value captures(cw::json::Array{});
    for (const char* name : {"file", "line", "col", "message"}) captures.push(std::string(name));
    rule.set("captures", std::move(captures));
    rule.set("severity", std::string(severity));
    rule.set("event_kind", fmt::format("compile_{}", level));
    rule.set("stream", "stderr");
    rule.set("summary_template", "${file}:${line}: ${message}");
    return rule;
}

/// The stamp in the first event's captures of a daemon reply payload (any nesting).
std::optional<std::uint64_t> stamp_in_reply(const cw::json::Value& value) {
    if (value.is_array()) {
        for (const auto& item : value.as_array()) {
            if (auto stamp = stamp_in_reply(item)) return stamp;
        }
        return std::nullopt;
    }
    if (value.kind() != cw::json::Kind::object) return std::nullopt;
    if (const auto* captures = value.find("captures")) {
        if (const auto* t = captures->find("t"); t && t->is_string()) return std::stoull(t->as_string());
    }
    for (const auto& [key, member] : value.as_object()) {
        if (auto stamp = stamp_in_reply(member)) return stamp;
    }
    return std::nullopt;
}

/// A bucket_wait sent straight to the daemon's socket; the milliseconds from the stamp to the read.
std::optional<double> direct_wait(int fd, std::uint64_t id, const std::string& bucket, std::uint64_t cursor) {
    auto bucket_id = cw::core::BucketId::parse(bucket);
    if (!bucket_id) return std::nullopt;
    const auto request = cw::ipc::IpcRequest::make<cw::ipc::Method::bucket_wait>(
        {*bucket_id, cursor, {}, {}, {}, std::uint64_t{4000}});
    auto frame = cw::ipc::encode_request_frame(id, request);
    std::string payload;
    if (!frame || !cw::bench::write_all(fd, *frame) || !cw::bench::read_frame(fd, payload))
        return std::nullopt;
    const std::uint64_t received = monotonic_ns();
    auto reply = cw::json::parse(payload);
    if (!reply) return std::nullopt;
    auto stamp = stamp_in_reply(*reply);
    if (!stamp) return std::nullopt;
    return static_cast<double>(received - *stamp) / 1e6;
}

/// One wake-up of a thread blocked in read(2) on a pipe, `samples` times, `gap` apart, in milliseconds.
std::vector<double> pipe_wakes(int samples, std::chrono::milliseconds gap) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    std::vector<double> wakes;
    std::thread writer([&] {
        for (int i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(gap);  // the reader is blocked again
            const std::uint64_t stamp = monotonic_ns();
            if (::write(ends[1], &stamp, sizeof stamp) != sizeof stamp) break;
        }
        ::close(ends[1]);
    });
    std::uint64_t stamp = 0;
    while (::read(ends[0], &stamp, sizeof stamp) == sizeof stamp) {
        wakes.push_back(static_cast<double>(monotonic_ns() - stamp) / 1e6);
    }
    writer.join();
    ::close(ends[0]);
    return wakes;
}

/// The path's first hop without the daemon: this program in emitter mode, its stderr a pipe that this
/// thread reads, blocked in read(2); the milliseconds from its stamp to the read, `samples` times.
std::vector<double> child_pipe_wakes(const std::string& self, int samples) {
    std::vector<double> wakes;
    for (int i = 0; i < samples; ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
        std::string delay = "300";
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--emit"), delay.data(), nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        std::string line;
        char chunk[256];
        for (ssize_t n;
             line.find('\n') == std::string::npos && (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) {
            line.append(chunk, static_cast<std::size_t>(n));
        }
        const std::uint64_t received = monotonic_ns();
        ::close(ends[0]);
        if (rc != 0) break;
        ::waitpid(pid, nullptr, 0);
        if (const auto at = line.find("t="); at != std::string::npos) {
            wakes.push_back(static_cast<double>(received - std::stoull(line.substr(at + 2))) / 1e6);
        }
    }
    return wakes;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--emit") return emit(std::atoi(argv[2]));
    const int iterations = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 30;
#if defined(CW_MCP_BINARY)
    std::string mcp = CW_MCP_BINARY, daemon = CW_DAEMON_BINARY;
#else
    std::string mcp, daemon;
#endif
    if (argc >= 4) {
        mcp = argv[2];
        daemon = argv[3];
    }
    if (mcp.empty()) {
        fmt::print(stderr, "bench_signal_latency: give the cinderwick-mcp and cinderwickd paths\n");
        return 2;
    }
    const double load_before = load_average();
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    char dir_template[] = "/tmp/cw-signal-latency-XXXXXX";
    const std::string work = ::mkdtemp(dir_template);
    const std::string state = work + "/state";

    Adapter adapter;
    if (!adapter.start(mcp,
                       {"--socket", work + "/cw.sock", "--state-dir", state, "--daemon-binary", daemon})) {
        fmt::print(stderr, "bench_signal_latency: cannot start {}\n", mcp);
        return 1;
    }
    auto init =
        adapter.request("initialize", cw::json::parse(R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                                                      R"("clientInfo":{"name":"bench","version":"1"}})")
                                          .value());
    if (!init) return 1;
    adapter.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    std::vector<double> via_run, via_wait, direct;
    int daemon_fd = -1;
    for (int i = 0; i < iterations; ++i) {
        // run_and_watch: the child writes its line 100 ms in and exits.
        cw::json::Value args = start_arguments(self, 100);
        args.set("wait_ms", std::uint64_t{10000});
        std::uint64_t received = 0;
        auto result = adapter.call_tool("run_and_watch", args, &received);
        if (result) {
            if (auto stamp = stamp_of(*result->find("signals"))) {
                via_run.push_back(static_cast<double>(received - *stamp) / 1e6);
            }
        }

        // bucket_wait: start, then a wait that is pending when the line comes 300 ms in.
        auto started = adapter.call_tool("command_start_combed", start_arguments(self, 300), nullptr);
        if (!started) continue;
        cw::json::Value wait(cw::json::Object{});
        wait.set("bucket_id", *started->find("bucket_id"));
        wait.set("cursor", *started->find("cursor"));
        wait.set("timeout_ms", std::uint64_t{4000});
        auto waited = adapter.call_tool("bucket_wait", wait, &received);
        if (waited) {
            if (auto stamp = stamp_of(*waited->find("events"))) {
                via_wait.push_back(static_cast<double>(received - *stamp) / 1e6);
            }
        }

        // The same wait on the daemon's own socket: the adapter's share is the difference.
        auto again = adapter.call_tool("command_start_combed", start_arguments(self, 300), nullptr);
        if (!again) continue;
        if (daemon_fd < 0) daemon_fd = cw::bench::connect_to(work + "/cw.sock");
        if (auto ms =
                direct_wait(daemon_fd, static_cast<std::uint64_t>(i + 1),
                            again->find("bucket_id")->as_string(), again->find("cursor")->as_unsigned())) {
            direct.push_back(*ms);
        }
    }
    if (daemon_fd >= 0) ::close(daemon_fd);
    const std::vector<double> wakes = pipe_wakes(std::max(200, iterations * 4), std::chrono::milliseconds(2));
    // As each line of the path comes: after 300 ms in which nothing ran, every thread it wakes is idle.
    const std::vector<double> idle_wakes = pipe_wakes(30, std::chrono::milliseconds(300));
    const std::vector<double> child_wakes = child_pipe_wakes(self, 30);

    // The byte ratio on a build log.
    const std::string project = work + "/project";
    std::filesystem::create_directories(project);
    const std::vector<std::string> build = write_project(project, 16, 5);
    const std::size_t raw_bytes = raw_output_bytes(project, build);
    // One run_and_watch of the build, then, once the compiler has exited, every event its bucket kept:
    // how many signals the call returned against how many the daemon stored, and whether it ended
    // with the job finished or with its cycles spent.
    struct BuildRun {
        std::size_t response_bytes = 0;
        std::uint64_t signals = 0;
        bool complete = false;
        std::uint64_t stored = 0;
    };
    auto stored_rule_events = [&](const cw::json::Value& job_id, const cw::json::Value& bucket_id) {
        cw::json::Value status_args(cw::json::Object{});
        status_args.set("job_id", job_id);
        for (int attempt = 0; attempt < 600; ++attempt) {
            auto status = adapter.call_tool("command_status", status_args, nullptr);
            if (!status || status->find("state")->as_string() != "running") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::uint64_t stored = 0;
        std::uint64_t cursor = 0;
        for (;;) {
            cw::json::Value page_args(cw::json::Object{});
            page_args.set("bucket_id", bucket_id);
            page_args.set("cursor", cursor);
            page_args.set("limit", std::uint64_t{200});  // a page of 200 events fits one frame
            auto page = adapter.call_tool("bucket_events_since", page_args, nullptr);
            if (!page) break;
            for (const auto& event : page->find("events")->as_array()) {
                if (const auto* rule = event.find("rule"); rule && !rule->is_null()) ++stored;
            }
            cursor = page->find("next_cursor")->as_unsigned();
            const auto* more = page->find("has_more");
            if (!more || !more->as_bool()) break;
        }
        return stored;
    };
    auto watch_build = [&](bool with_warnings) -> BuildRun {
        cw::json::Value args(cw::json::Object{});
        cw::json::Value argv_value(cw::json::Array{});
        for (const auto& a : build) argv_value.push(a);
        args.set("argv", std::move(argv_value));
        args.set("cwd", project);
        cw::json::Value rules(cw::json::Array{});
        rules.push(build_rule("error", "high"));
        if (with_warnings) rules.push(build_rule("warning", "low"));
        args.set("rules", std::move(rules));
        args.set("wait_ms", std::uint64_t{30000});
        args.set("max_signals", std::uint64_t{500});
        BuildRun run;
        auto result = adapter.call_tool("run_and_watch", args, nullptr);
        if (!result) return run;
        run.response_bytes = adapter.last_response_bytes;
        run.signals = result->find("signal_count")->as_unsigned();
        run.complete = result->find("complete")->as_bool();
        run.stored = stored_rule_events(*result->find("job_id"), *result->find("bucket_id"));
        return run;
    };
    const BuildRun errors_run = watch_build(false);
    const BuildRun all_run = watch_build(true);
    const std::size_t errors_bytes = errors_run.response_bytes;
    const std::size_t all_bytes = all_run.response_bytes;

    ::close(adapter.to_child);
    int status = 0;
    ::waitpid(adapter.pid, &status, 0);
    std::ifstream pidfile(state + "/cinderwickd.pid");
    std::string text((std::istreambuf_iterator<char>(pidfile)), std::istreambuf_iterator<char>());
    if (auto record = cw::json::parse(text); record && record->find("pid")) {
        ::kill(static_cast<pid_t>(record->find("pid")->as_unsigned()), SIGTERM);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);

    fmt::print("load_average_before: {:.2f}\n", load_before);
    fmt::print("load_average_after: {:.2f}\n", load_average());
    fmt::print("samples_run_and_watch: {}\n", via_run.size());
    fmt::print("samples_bucket_wait: {}\n", via_wait.size());
    fmt::print("run_and_watch_p50_ms: {:.2f}\n", percentile(via_run, 0.50));
    fmt::print("run_and_watch_p99_ms: {:.2f}\n", percentile(via_run, 0.99));
    fmt::print("bucket_wait_p50_ms: {:.2f}\n", percentile(via_wait, 0.50));
    fmt::print("bucket_wait_p99_ms: {:.2f}\n", percentile(via_wait, 0.99));
    fmt::print("samples_bucket_wait_direct: {}\n", direct.size());
    fmt::print("bucket_wait_direct_p50_ms: {:.2f}\n", percentile(direct, 0.50));
    fmt::print("bucket_wait_direct_p99_ms: {:.2f}\n", percentile(direct, 0.99));
    fmt::print("pipe_wake_p50_ms: {:.3f}\n", percentile(wakes, 0.50));
    fmt::print("pipe_wake_p99_ms: {:.3f}\n", percentile(wakes, 0.99));
    fmt::print("pipe_wake_after_idle_p50_ms: {:.3f}\n", percentile(idle_wakes, 0.50));
    fmt::print("pipe_wake_after_idle_p99_ms: {:.3f}\n", percentile(idle_wakes, 0.99));
    fmt::print("child_pipe_wake_p50_ms: {:.3f}\n", percentile(child_wakes, 0.50));
    fmt::print("child_pipe_wake_p99_ms: {:.3f}\n", percentile(child_wakes, 0.99));
    fmt::print("build_log_raw_bytes: {}\n", raw_bytes);
    fmt::print("build_log_error_signals: {}\n", errors_run.signals);
    fmt::print("build_log_error_rule_complete: {}\n", errors_run.complete);
    fmt::print("build_log_error_rule_stored_signals: {}\n", errors_run.stored);
    fmt::print("build_log_error_rule_response_bytes: {}\n", errors_bytes);
    fmt::print("build_log_error_rule_byte_ratio: {:.4f}\n",
               raw_bytes > 0 ? static_cast<double>(errors_bytes) / static_cast<double>(raw_bytes) : 0.0);
    fmt::print("build_log_error_and_warning_signals: {}\n", all_run.signals);
    fmt::print("build_log_error_and_warning_complete: {}\n", all_run.complete);
    fmt::print("build_log_error_and_warning_stored_signals: {}\n", all_run.stored);
    fmt::print("build_log_error_and_warning_rules_response_bytes: {}\n", all_bytes);
    fmt::print("build_log_error_and_warning_rules_byte_ratio: {:.4f}\n",
               raw_bytes > 0 ? static_cast<double>(all_bytes) / static_cast<double>(raw_bytes) : 0.0);
    const double reference = percentile(via_wait, 0.50);
    fmt::print("run_and_watch_to_bucket_wait_p50_ratio: {:.2f}\n",
               reference > 0 ? percentile(via_run, 0.50) / reference : 0.0);
    return via_run.empty() || via_wait.empty() || errors_bytes == 0 ? 1 : 0;
}
