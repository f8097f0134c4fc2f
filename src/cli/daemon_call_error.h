#pragma once

// The failure of one daemon call of the client, and how it is reported.

#include <string>
#include <string_view>
#include <variant>

#include "ipc/error_code.h"
#include "ipc/pipe_client.h"
#include "supervisor/ensure.h"

namespace cw::cli {

/// `Unavailable`: no daemon answers and the client does not start one (exit status 69). A failed
/// exchange, kept as the pipe client said where it failed (reported as the daemon's error reply, or
/// code internal with "transport: …"), or an error of this client such as a reply of the wrong
/// variant (exit status 1).
struct DaemonCallError {
    std::variant<supervisor::Unavailable, cw::ipc::IpcError, cw::ipc::pipe_client::Failure> value;

    static DaemonCallError unavailable(supervisor::Unavailable outcome) { return {std::move(outcome)}; }
    static DaemonCallError ipc(cw::ipc::IpcError error) { return {std::move(error)}; }
    static DaemonCallError exchange(cw::ipc::pipe_client::Failure failure) { return {std::move(failure)}; }

    bool is_unavailable() const { return value.index() == 0; }
    /// 69 or 1.
    int exit_status() const;
};

/// {internal, "daemon returned an unexpected response variant for <method>"}.
DaemonCallError unexpected_variant(std::string_view method);

/// The one to three standard-error lines of `error` under the command label, each ending with a line feed.
std::string daemon_error_text(const DaemonCallError& error, std::string_view label);

/// Writes `daemon_error_text` to standard error.
void report_daemon_error(const DaemonCallError& error, std::string_view label);

}  // namespace cw::cli
