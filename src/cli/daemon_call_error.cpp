/*
 * Turns a failed daemon call into an exit status and into the standard-error text that a command
 * prints under its label. An unavailable daemon is reported with its reason, plus a detail line
 * when one was kept. Any other failure becomes one line naming an IPC error code and its message.
 */
#include "cli/daemon_call_error.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/run.h"

namespace cw::cli {

int DaemonCallError::exit_status() const {
    return is_unavailable() ? kExitUnavailable : kExitFailure;
}

DaemonCallError unexpected_variant(std::string_view method) {
    return DaemonCallError::ipc(
        {cw::ipc::IpcErrorCode::Internal,
         fmt::format("daemon returned an unexpected response variant for {}", method)});
}

std::string daemon_error_text(const DaemonCallError& error, std::string_view label) {
    // The unavailable arm gives two lines, or three when the supervisor kept a non-empty last
    // error; exit_status maps this arm to kExitUnavailable.
    if (const auto* unavailable = std::get_if<supervisor::Unavailable>(&error.value)) {
        std::string text = fmt::format(
            "cinderwick: {} unavailable: requires live daemon IPC; refusing to synthesize empty or not-found "
            "data.\n  reason   : {}\n",
            label, supervisor::display(unavailable->reason));
        if (!unavailable->last_error.empty())
            text += fmt::format("  detail   : {}\n", unavailable->last_error);
        return text;
    }
    // A pipe-client failure is shown as the IpcError that as_reported makes of it; otherwise the
    // unavailable arm has already returned, so the variant holds an IpcError.
    const auto* failure = std::get_if<cw::ipc::pipe_client::Failure>(&error.value);
    const cw::ipc::IpcError ipc_error = failure != nullptr ? cw::ipc::pipe_client::as_reported(*failure)
                                                           : std::get<cw::ipc::IpcError>(error.value);
    return fmt::format("cinderwick: {} failed: {}: {}\n", label, cw::ipc::error_code_name(ipc_error.code),
                       ipc_error.message);
}

void report_daemon_error(const DaemonCallError& error, std::string_view label) {
    (void)write_all(stderr, daemon_error_text(error, label));
}

}  // namespace cw::cli
