#pragma once

// file_read_window and file_search: bounded looks into a file after the path checks. Both read the
// file with blocking calls; the registered arms run them on the blocking pool.

#include <memory>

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

cw::ipc::IpcResult file_read_window(const RouterPolicy& policy, const cw::ipc::FileReadWindowParams& params);
cw::ipc::IpcResult file_search(const RouterPolicy& policy, const cw::ipc::FileSearchParams& params);

}  // namespace cw::daemon::handlers

namespace cw::daemon {
/// file_read_window, file_search.
void register_file_handlers(MethodTable& table, std::shared_ptr<DaemonState> state);
}  // namespace cw::daemon
