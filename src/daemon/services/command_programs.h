#pragma once

// The programs a command runs, as the shell table, the closed deny set and the allow list judge them:
// argv[0] under the name it is written with and under the name of the file it really is (found along
// the PATH the child gets, every link resolved); for a script, the interpreters the kernel runs for it;
// and in the same way each program that a wrapper in front of it runs, its command line read as that
// wrapper reads it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/services/policy_router.h"
#include "platform/process.h"

namespace cw::daemon::command {

/// What `command_programs` found.
struct CommandPrograms {
    /// The names the shell table judges, each once: argv[0]'s program name and the final name of its
    /// real file, then the same for the program each wrapper of the command line runs. A program that
    /// cannot be found contributes its written name only.
    std::vector<std::string> names;
    /// What the policy router judges: the names above with those a script's `#!` line brings in (the
    /// interpreter, what a wrapper on that line runs; a script is not a shell bridge, so the shell
    /// table leaves these alone), the programs the allow list judges, and what could not be placed.
    CommandFacts facts;
    /// argv[0]'s file, opened and judged as the kernel's exec would judge it: a spawn that runs it
    /// runs the file judged, whatever is put at its path meanwhile. Or the error that exec would fail
    /// with, which the start reports without looking the program up again.
    std::expected<std::shared_ptr<const platform::ProgramFile>, platform::SpawnError> opened;
};

/// The programs of `argv`. The modelled wrappers are env, nice, nohup, timeout, stdbuf, setsid, ionice,
/// chrt, taskset, time and command, each read as its own getopt reads it (clustered short options,
/// values joined or apart, `--name=value`, abbreviated long options, `--`), then its operands (the
/// duration of timeout, the mask of taskset, the priority of chrt as chrt reads numbers, the -N of
/// nice); `env` with its NAME=VALUE words, -i, -u, -C and -S (the split string, read again as env's
/// arguments); PATH changes of `env` and `command -p` are followed. An option the wrapper does not have,
/// or a priority chrt would not read, leaves `facts.unplaced` set, and nothing after it is looked at.
/// `env` is what the request sets on top of the daemon's environment, `cwd` the child's working
/// directory. The programs behind wrappers are looked up again by the wrapper when it runs them.
/// Blocking: looks files up and reads the first bytes of each program.
CommandPrograms command_programs(const std::vector<std::string>& argv,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 const std::optional<std::filesystem::path>& cwd);

}  // namespace cw::daemon::command
