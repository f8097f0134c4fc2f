#pragma once

// The three mappings of lower-layer errors to reply errors that every request handler shares.

#include "core/core_error.h"
#include "daemon/services/command_runtime_error.h"
#include "ipc/error_code.h"
#include "store/error.h"

namespace cw::daemon {
/// Bucket reads: BucketNotFound → bucket_not_found, every other failure → internal; the display text.
cw::ipc::IpcError error_reply(const core::CoreError& error);

/// Registry: an invalid payload → rule_invalid and unavailability → internal, both with the carried
/// text alone; anything else → internal with the full display text.
cw::ipc::IpcError store_error_reply(const store::StoreError& error);

/// Command runtime failures to their codes and client texts.
cw::ipc::IpcError command_error_reply(const CommandRuntimeError& error);

}  // namespace cw::daemon
