/*
 * Turns failures from the core, the store and the command runtime into the reply code and text a
 * client receives. Each mapping reads only its argument and builds a fresh IpcError.
 */
#include "daemon/services/error_replies.h"

#include <fmt/format.h>

#include "core/overloaded.h"

namespace cw::daemon {

using cw::core::Overloaded;
using cw::ipc::IpcError;
using cw::ipc::IpcErrorCode;

IpcError error_reply(const core::CoreError& error) {
    // Only BucketNotFound gets its own code; every other core failure becomes Internal, with the
    // same display text either way.
    if (error.is<core::CoreError::BucketNotFound>()) return {IpcErrorCode::BucketNotFound, error.display()};
    return {IpcErrorCode::Internal, error.display()};
}

IpcError store_error_reply(const store::StoreError& error) {
    // The two named kinds send `detail` alone, so the client sees the carried text without the
    // kind's prefix; every other kind sends the full `display()` text.
    switch (error.kind) {
        case store::StoreError::Kind::InvalidStoredPayload:
            return {IpcErrorCode::RuleInvalid, error.detail};
        case store::StoreError::Kind::StoreUnavailable:
            return {IpcErrorCode::Internal, error.detail};
        default:
            return {IpcErrorCode::Internal, error.display()};
    }
}

IpcError command_error_reply(const CommandRuntimeError& error) {
    using E = CommandRuntimeError;
    // Dispatches on the alternative held in `error.detail`. The typed lambdas are exact,
    // non-template matches, so they win over the generic catch-all for the alternatives they name.
    return std::visit(
        Overloaded{
            [](const E::PolicyDenied& e) {
                return IpcError{IpcErrorCode::PolicyDenied, e.reason};
            },
            [](const E::ShellInterpreterDenied& e) {
                return IpcError{
                    IpcErrorCode::ShellInterpreterDenied,
                    fmt::format("shell interpreter '{}' denied; command_start_combed is not a shell bridge",
                                e.program)};
            },
            [](const E::EmptyArgv&) {
                return IpcError{IpcErrorCode::ArgvInvalid, "argv must not be empty"};
            },
            [](const E::ArgvTooLong& e) {
                // The count is shown as carried; for example, a count of 300 gives "argv too long:
                // 300".
                return IpcError{IpcErrorCode::ArgvInvalid, fmt::format("argv too long: {}", e.count)};
            },
            [](const E::ArgvItemTooLong& e) {
                // Names the offending item by index and its length in bytes, for example "argv[2]
                // is 70000 bytes; exceeds per-item cap".
                return IpcError{IpcErrorCode::ArgvInvalid,
                                fmt::format("argv[{}] is {} bytes; exceeds per-item cap", e.index, e.length)};
            },
            [](const E::SifterBuild& e) {
                return IpcError{IpcErrorCode::RuleInvalid,
                                fmt::format("inline rule compile failed: {}", e.text)};
            },
            [](const E::UnknownJob& e) {
                return IpcError{IpcErrorCode::UnknownJob,
                                fmt::format("unknown job: {}", e.job_id.to_string())};
            },
            [&error](const auto&) {
                // Reached by every alternative not named above. It uses the whole error's
                // `to_string()` rather than any field of the alternative.
                return IpcError{IpcErrorCode::Internal, error.to_string()};
            },
        },
        error.detail);
}

}  // namespace cw::daemon
