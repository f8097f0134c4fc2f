#pragma once

#include <expected>
#include <memory>
#include <string>

#include "log/file_log.h"

namespace cw::daemon {

/// Keeps the daemon's log file sink for as long as it lives; dropping it writes what is queued,
/// ends the writer thread and uninstalls the sink.
class LogGuard {
  public:
    LogGuard() = default;
    explicit LogGuard(std::shared_ptr<log::FileLog> sink) : sink_(std::move(sink)) {}
    LogGuard(LogGuard&&) noexcept = default;
    LogGuard& operator=(LogGuard&&) noexcept = default;
    ~LogGuard();

  private:
    std::shared_ptr<log::FileLog> sink_;
};

struct DataDir;

/// The log file `<data dir>/logs/cinderwickd.log` (folder 0700, file 0600 and narrowed to it when it
/// was left wider, appended, never rotated), reached through the checked directory's descriptor, INFO
/// and above, installed as the process-wide sink unless one is installed already. Fails only when the
/// file cannot be opened.
std::expected<LogGuard, std::string> init_logging(const DataDir& data_dir);

}  // namespace cw::daemon
