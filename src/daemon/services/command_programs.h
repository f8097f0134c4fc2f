#pragma once

// The programs a command runs, as the shell table and the closed deny set judge them: argv[0] under the
// name it is written with and under the name of the file it really is (found along the PATH the child
// gets, every link resolved), and in the same way each program that a wrapper in front of it runs.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace cw::daemon::command {

/// Every name under which the command's programs are checked, each once, in this order: for argv[0],
/// its program name (`program_name`) and the final name of the real file it resolves to; then the same
/// for the program each wrapper runs: env, nice, nohup, timeout, stdbuf, setsid, ionice, chrt, taskset,
/// time and command, each with its own options and operands (`env` with its options, NAME=VALUE words, -u,
/// -i, -C and -S included; PATH changes of `env` and `command -p` are followed). `env` is what the request
/// sets on top of the daemon's environment, `cwd` the child's working directory. A program that cannot be
/// found contributes its written name only. argv[0]'s file is judged by the descriptor it is opened
/// with, which goes to `opened` when given: a spawn that runs it runs the file judged, whatever is
/// put at its path meanwhile (the programs behind wrappers are looked up again by the wrapper).
/// Blocking: looks files up.
std::vector<std::string> program_names(const std::vector<std::string>& argv,
                                       const std::vector<std::pair<std::string, std::string>>& env,
                                       const std::optional<std::filesystem::path>& cwd,
                                       std::shared_ptr<const platform::ProgramFile>* opened = nullptr);

}  // namespace cw::daemon::command
