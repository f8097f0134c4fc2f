#pragma once

#include <string>

#include "daemon/host/state_build.h"

namespace cw::daemon {

/// Why the self-check or a run mode failed; the entry turns it into the exit status.
struct RuntimeError {
    enum class Kind {
        Bootstrap,       ///< "bootstrap error: {state}"
        SelfCheck,       ///< "self-check failed: {text}"
        ShutdownSignal,  ///< "shutdown signal handler error: {text}"
        Log,             ///< "log file error: {text}": the log file cannot be opened
        Serve,           ///< "IPC server error: {text}": the endpoint could not be bound
        DataDirInUse,    ///< "{text}": another daemon serves the data directory
    };
    Kind kind = Kind::Bootstrap;
    StateError state;
    std::string text;

    std::string display() const;
};

}  // namespace cw::daemon
