#include "daemon/host/logging.h"

#include <filesystem>

#include <fmt/format.h>

#include "daemon/host/state_build.h"
#include "platform/os_error.h"
#include "platform/private_dir.h"
#include "platform/utf8.h"

namespace cw::daemon {

LogGuard::~LogGuard() {
    if (!sink_) return;
    log::uninstall(sink_.get());
    sink_->stop();
}

std::expected<LogGuard, std::string> init_logging(const DataDir& data_dir) {
    const std::filesystem::path folder = std::filesystem::path(data_dir.anchored()) / "logs";
    // Ours alone, like the log in it: one an older run left wider is narrowed. A folder that cannot be
    // made or is not ours is reported by the open below.
    (void)platform::ensure_narrowed_dir(folder.string());
    auto sink = log::FileLog::open((folder / "cinderwickd.log").string(), log::Level::Info);
    if (!sink) {
        const auto path = std::filesystem::path(data_dir.path) / "logs" / "cinderwickd.log";
        return std::unexpected(fmt::format("cannot open '{}': {}", platform::to_utf8_lossy(path.string()),
                                           platform::os_error_text(sink.error().code)));
    }
    log::install(*sink);
    return LogGuard(std::move(*sink));
}

}  // namespace cw::daemon
