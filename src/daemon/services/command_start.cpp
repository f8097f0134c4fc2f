#include <cerrno>

#include <fmt/format.h>

#include "daemon/services/command_audit.h"
#include "daemon/services/command_programs.h"
#include "daemon/services/command_runtime.h"
#include "daemon/services/command_watchers.h"
#include "daemon/services/descriptor_budget.h"
#include "daemon/services/exit_watcher.h"
#include "daemon/services/path_text.h"
#include "daemon/services/probe_sinks.h"
#include "daemon/services/shell_interpreters.h"
#include "platform/os_error.h"
#include "probes/process.h"

namespace cw::daemon {

namespace {

std::optional<CommandRuntimeError> check_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) return CommandRuntimeError{CommandRuntimeError::EmptyArgv{}};
    if (argv.size() > CommandRuntimeError::kArgvMaxItems) {
        return CommandRuntimeError{CommandRuntimeError::ArgvTooLong{argv.size()}};
    }
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i].size() > CommandRuntimeError::kArgvItemMaxBytes) {
            return CommandRuntimeError{CommandRuntimeError::ArgvItemTooLong{i, argv[i].size()}};
        }
    }
    return std::nullopt;
}

std::string spawn_error_text(const probes::ProbeError& error) {
    if (error.code != probes::ProbeError::Code::Io) return error.display();
    // A program that is not there reads as the system says it: "No such file or directory (os error 2)".
    if (error.io.kind == probes::ProbeIoError::Kind::NotFound) return platform::os_error_text(ENOENT);
    return error.io.text;
}

/// The same text for a program that could not be opened.
std::string program_error_text(const platform::SpawnError& error) {
    if (error.kind == platform::SpawnError::Kind::ProgramNotFound) return platform::os_error_text(ENOENT);
    return error.display();
}

}  // namespace

std::expected<cw::ipc::CommandStartResponse, CommandRuntimeError> CommandRuntime::start(
    CommandStartRequest request) {
    if (auto refused = check_argv(request.argv)) return std::unexpected(std::move(*refused));
    const auto& argv = request.argv;

    // argv[0] as written and as the file it is, the interpreters of a script, and the same for whatever
    // a wrapper in front runs. argv[0]'s file stays open from here to the spawn, which runs that very
    // file through the interpreters read now.
    auto programs = command::command_programs(argv, request.env, request.cwd);
    for (const auto& program : programs.names) {
        const auto shell = command::shell_interpreter(program);
        if (!shell) continue;
        audit_stored(
            "command_rejected", command::audit_subject(argv), "deny",
            fmt::format(
                "shell interpreter '{}' denied by default; command_start_combed is not a shell bridge",
                *shell),
            command::argv_metadata(argv));
        return std::unexpected(
            CommandRuntimeError{CommandRuntimeError::ShellInterpreterDenied{std::string(*shell)}});
    }

    const std::filesystem::path judged_cwd = request.cwd.value_or(std::filesystem::path("."));
    auto verdict = router::decide(members_.policy, PolicyRequest::command(argv, judged_cwd, &programs.facts));
    if (verdict.decision == Decision::Deny) {
        audit_stored("command_rejected", command::audit_subject(argv), "deny", verdict.reason,
                     command::argv_metadata(argv));
        return std::unexpected(
            CommandRuntimeError{CommandRuntimeError::PolicyDenied{std::move(verdict.reason)}});
    }

    const auto bucket_id = core::BucketId::generate();
    const auto probe_id = core::ProbeId::generate();
    const auto job_id = core::JobId::generate();

    const auto rules = rules::effective_rule_set(
        members_.active_rules->rules_for_scope(bucket_id, job_id, probe_id), request.rules);
    auto compiled = rules::compile_effective(*members_.compiled, rules, request.rules);
    if (!compiled)
        return std::unexpected(
            CommandRuntimeError{CommandRuntimeError::SifterBuild{compiled.error().display()}});
    auto slot = std::make_shared<sifters::SifterSlot>(std::move(*compiled));

    // A running command holds its pipes and pidfd: it may not take the descriptors kept for the listener
    // and the store.
    if (auto room = descriptor_room(kCommandDescriptors); !room) {
        const std::string text = too_many_open_files(room.error());
        audit_stored("command_start", command::audit_subject(argv), "error",
                     fmt::format("spawn failed: {}", text), command::argv_metadata(argv));
        return std::unexpected(CommandRuntimeError{CommandRuntimeError::ProcessSpawn{text}});
    }

    if (auto created =
            members_.router->bucket_create(bucket_id, request.bucket_config.value_or(kCommandBucketDefaults));
        !created) {
        return std::unexpected(
            CommandRuntimeError{CommandRuntimeError::BucketCreate{std::move(created.error())}});
    }
    members_.sources->register_source(bucket_id,
                                      BucketSource{request.tag, job_id, probe_id, false, std::nullopt});

    // A program the kernel would not run fails as its exec would, and is not looked up again.
    if (!programs.opened) {
        const std::string text = program_error_text(programs.opened.error());
        audit_stored("command_start", command::audit_subject(argv), "error",
                     fmt::format("spawn failed: {}", text), command::argv_metadata(argv));
        return std::unexpected(CommandRuntimeError{CommandRuntimeError::ProcessSpawn{text}});
    }

    auto sink = std::make_shared<CommandSink>(members_.router, members_.jobs, job_id);
    probes::process::ProcessProbeOptions options;
    options.env = std::move(request.env);
    options.cwd = request.cwd;
    options.program = std::move(*programs.opened);
    options.bucket_id = bucket_id;
    options.probe_id = probe_id;
    const auto grace = request.grace.value_or(kDefaultGrace);
    options.grace = grace;
    auto handle = probes::process::spawn(members_.threads->io(), argv, std::move(options), members_.contexts,
                                         slot, std::move(sink));
    if (!handle) {
        const std::string text = spawn_error_text(handle.error());
        audit_stored("command_start", command::audit_subject(argv), "error",
                     fmt::format("spawn failed: {}", text), command::argv_metadata(argv));
        return std::unexpected(CommandRuntimeError{CommandRuntimeError::ProcessSpawn{text}});
    }

    members_.jobs->insert(core::JobLaunch{
        argv, job_id, bucket_id, probe_id,
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(grace).count())});
    members_.jobs->mark_running(job_id);
    live_->insert(job_id,
                  LiveCommandJob{std::move(request.rules), std::nullopt, slot, {}, bucket_id, probe_id});
    audit_stored("command_start", job_id.to_string(), "allow", std::nullopt, command::argv_metadata(argv));

    ExitWatcher watcher{
        job_id,        bucket_id, probe_id,          argv,           profile_name_,     members_.router,
        members_.jobs, live_,     members_.contexts, members_.audit, handle->counters()};
    {
        std::lock_guard lock(watchers_->mutex);
        auto [entry, inserted] = watchers_->jobs.insert_or_assign(job_id, WatchedJob::of(std::move(*handle)));
        // The outcome may already be there; it is handled on a probe thread either way, never inside the
        // probe's own completion. The entry leaves only then, once the child is reaped, so shutdown can
        // wait for it even after the abort (from which on nothing is recorded).
        // The threads outlive every probe and watcher of the runtime (the runtime's end raises the abort
        // before it drops the probes), so a plain pointer to them is enough here.
        entry->second.handle.async_wait(
            [watchers = watchers_, threads = members_.threads.get(),
             watcher = std::move(watcher)](probes::process::ProcessOutcome outcome) {
                threads->post([watchers, watcher, outcome = std::move(outcome)] {
                    if (!watchers->aborted.load(std::memory_order_acquire)) watcher.record(outcome);
                    std::optional<WatchedJob> done;
                    std::lock_guard lock(watchers->mutex);
                    const auto found = watchers->jobs.find(watcher.job_id);
                    if (found == watchers->jobs.end()) return;
                    done.emplace(std::move(found->second));
                    watchers->jobs.erase(found);
                });
            });
    }
    return cw::ipc::CommandStartResponse{job_id, bucket_id, probe_id, 0};
}

}  // namespace cw::daemon
