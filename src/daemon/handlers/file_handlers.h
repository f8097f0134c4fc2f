#pragma once

// file_read_window and file_search: bounded looks into a file after the path checks. Both read the
// file with blocking calls; the registered arms run them on the blocking pool.
//
// Neither reads more than `kFileScanMaxBytes` of a file (256 MiB, a fraction of a second from the
// page cache), nor goes on once its request is cancelled (the client went) or `kFileScanDeadline`
// after the request came: each stops there and answers what it has, `truncated` true. A search stops
// sooner, after the line that takes it past `kSearchMaxScannedBytes`; the scan's own bound only cuts a
// line longer than that, which is then not searched. A window whose bound falls before or inside a
// line answers `next_byte_offset` at that line's start.

#include <chrono>
#include <memory>

#include "daemon/services/blocking_work.h"
#include "daemon/services/policy_router.h"
#include "ipc/params_records.h"
#include "ipc/result.h"

namespace cw::daemon {
struct DaemonState;
class MethodTable;
}  // namespace cw::daemon

namespace cw::daemon::handlers {

inline constexpr std::uint32_t kWindowDefaultLines = 200;
inline constexpr std::uint32_t kWindowMaxLines = 2000;
inline constexpr std::uint64_t kWindowMaxBytes = 65'536;
inline constexpr std::uint32_t kSearchDefaultMatches = 100;
inline constexpr std::uint32_t kSearchMaxMatches = 500;
inline constexpr std::uint64_t kSearchDefaultSnippetBytes = 240;
inline constexpr std::uint64_t kSearchMaxSnippetBytes = 512;
inline constexpr std::uint64_t kSearchMaxScannedBytes = 0xFFFFFF;
inline constexpr std::uint64_t kFileScanMaxBytes = 256ULL << 20;
inline constexpr std::chrono::seconds kFileScanDeadline{5};

/// `cancel`, when given, ends the scan once raised or `kFileScanDeadline` after its `queued_at`.
cw::ipc::IpcResult file_read_window(const RouterPolicy& policy, const cw::ipc::FileReadWindowParams& params,
                                    const JobCancel* cancel = nullptr);
cw::ipc::IpcResult file_search(const RouterPolicy& policy, const cw::ipc::FileSearchParams& params,
                               const JobCancel* cancel = nullptr);

}  // namespace cw::daemon::handlers

namespace cw::daemon {
/// file_read_window, file_search.
void register_file_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);
}  // namespace cw::daemon
