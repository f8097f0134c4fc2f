// cinderwick: parse the command line, run the one command, exit with its status.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/run.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    (void)cw::platform::ignore_sigpipe();
    std::vector<std::string> arguments(argv, argv + argc);
    auto cli = cw::cli::parse_cli(arguments);
    if (!cli) {
        const auto& outcome = cli.error();
        std::FILE* stream = outcome.to_stderr() ? stderr : stdout;
        std::fwrite(outcome.text.data(), 1, outcome.text.size(), stream);
        std::fflush(stream);
        return outcome.status();
    }
    return cw::cli::run(std::move(cli->command));
}
