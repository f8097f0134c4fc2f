#include "mcp/revival.h"

// Asio coroutine frames: g++ 12's false mismatched new/delete report (see src/daemon/CMakeLists.txt).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mcp/adapter_server.h"
#include "supervisor/replace.h"

namespace cw::mcp {
namespace asio = boost::asio;

asio::awaitable<supervisor::EnsureOutcome> revive_daemon(supervisor::EnsureOptions options,
                                                         std::function<void(const std::string&)> say,
                                                         supervisor::SilenceWatch watch) {
    auto shared = std::make_shared<const supervisor::EnsureOptions>(std::move(options));
    const supervisor::SilentDaemon silent = co_await supervisor::watch_silent_daemon(shared->clone(), watch);
    if (silent.verdict == supervisor::SilentDaemon::Verdict::Answered) {
        co_return supervisor::AlreadyRunning{shared->endpoint, std::nullopt};
    }
    if (silent.verdict == supervisor::SilentDaemon::Verdict::Wedged) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch.silence).count();
        const supervisor::ReplaceOutcome replaced = co_await supervisor::replace::replace_wedged(
            shared->clone(), silent.pid, std::string(kAdapterVersion));
        if (const auto* skipped = std::get_if<supervisor::Skipped>(&replaced)) {
            say(fmt::format("cinderwick-mcp: daemon pid {} did not answer health for {}s; not replaced: {}",
                            silent.pid, seconds, skipped->reason));
        } else {
            say(fmt::format("cinderwick-mcp: daemon pid {} did not answer health for {}s; replaced it",
                            silent.pid, seconds));
        }
    }
    supervisor::EnsureOutcome outcome = co_await supervisor::ensure::ensure(shared->clone());
    co_return outcome;
}

}  // namespace cw::mcp
