#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "core/core_error.h"
#include "core/ids.h"

namespace cw::daemon {

/// The error of command start and job snapshots. `to_string` is the display text; the reply a client
/// gets is `command_error_reply`, whose texts differ for the shell and argv cases.
struct CommandRuntimeError {
    struct PolicyDenied {
        std::string reason;
    };
    struct ShellInterpreterDenied {
        std::string program;
    };
    struct EmptyArgv {};
    struct ArgvTooLong {
        std::size_t count = 0;
    };
    struct ArgvItemTooLong {
        std::size_t index = 0;
        std::size_t length = 0;
    };
    struct BucketCreate {
        core::CoreError error;
    };
    struct SifterBuild {
        std::string text;
    };
    /// `text` is the I/O error's text.
    struct ProcessSpawn {
        std::string text;
    };
    struct UnknownJob {
        core::JobId job_id;
    };
    struct Io {
        std::string text;
    };

    using Detail = std::variant<PolicyDenied, ShellInterpreterDenied, EmptyArgv, ArgvTooLong, ArgvItemTooLong,
                                BucketCreate, SifterBuild, ProcessSpawn, UnknownJob, Io>;

    static constexpr std::size_t kArgvMaxItems = 256;
    static constexpr std::size_t kArgvItemMaxBytes = 4096;

    Detail detail;

    std::string to_string() const;
};

}  // namespace cw::daemon
