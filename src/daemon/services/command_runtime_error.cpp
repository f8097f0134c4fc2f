/*
 * Turns a CommandRuntimeError into display text by visiting its detail variant with one lambda per
 * alternative, so each kind of failure gets its own message.
 */
#include "daemon/services/command_runtime_error.h"

#include <fmt/format.h>

#include "core/overloaded.h"

namespace cw::daemon {

std::string CommandRuntimeError::to_string() const {
    // Every alternative of Detail needs a lambda here, otherwise the visit does not compile.
    return std::visit(
        core::Overloaded{
            [](const PolicyDenied& e) { return fmt::format("policy denied command_start: {}", e.reason); },
            [](const ShellInterpreterDenied& e) {
                return fmt::format(
                    "shell interpreter '{}' is denied by default; command_start_combed is not a shell bridge",
                    e.program);
            },
            [](const EmptyArgv&) { return std::string("argv must not be empty"); },
            [](const ArgvTooLong& e) {
                // The cap comes from the struct's constant: 300 items reads "argv has 300 items;
                // cap is 256".
                return fmt::format("argv has {} items; cap is {}", e.count, kArgvMaxItems);
            },
            [](const ArgvItemTooLong& e) {
                // The index is the zero-based position that check_argv stored, and the cap is
                // kArgvItemMaxBytes (4096).
                return fmt::format("argv item {} is {} bytes; cap is {}", e.index, e.length,
                                   kArgvItemMaxBytes);
            },
            [](const BucketCreate& e) { return fmt::format("bucket create error: {}", e.error.display()); },
            [](const SifterBuild& e) { return fmt::format("sifter build error: {}", e.text); },
            [](const ProcessSpawn& e) { return fmt::format("process spawn error: {}", e.text); },
            [](const UnknownJob& e) { return fmt::format("unknown job id: {}", e.job_id.to_string()); },
            [](const Io& e) { return fmt::format("io error: {}", e.text); },
        },
        detail);
}

}  // namespace cw::daemon
