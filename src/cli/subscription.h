#pragma once

// `subscription-pull` and `subscription-stream`: the events of an open subscription as NDJSON, one
// compact `SubscriptionEvent` per line on standard output; flags and errors on standard error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/command_line.h"
#include "ipc/request.h"
#include "ipc/response.h"

namespace cw::cli {

/// The wait of a single pull: 1000 ms unless given, within [1, 8000].
std::uint64_t pull_timeout_ms(std::optional<std::uint64_t> requested);
/// Every stream pull waits this long in the daemon and gets this deadline.
inline constexpr std::uint64_t kStreamTimeoutMs = 8000;
inline constexpr std::chrono::seconds kStreamDeadline{12};
/// The exchange deadline beyond the daemon's wait.
inline constexpr std::chrono::milliseconds kPullSlack{4000};

cw::ipc::IpcRequest pull_request(const std::string& sub_id, std::optional<std::uint64_t> max,
                                 std::uint64_t timeout_ms);

/// One output line (with its line feed), or the encoder's failure text.
std::expected<std::string, std::string> event_line(const cw::ipc::SubscriptionEvent& event);

/// One pull, its events written and flushed once; 0, 1 or 69.
boost::asio::awaitable<int> subscription_pull(std::shared_ptr<const SubscriptionPull> command);

/// Pulls until `max` events are written, a pull fails (1 or 69), standard output closes (1) or SIGINT
/// arrives (0, after the line being written).
boost::asio::awaitable<int> subscription_stream(std::shared_ptr<const SubscriptionStream> command);

int cmd_subscription_pull(SubscriptionPull command);
int cmd_subscription_stream(SubscriptionStream command);

}  // namespace cw::cli
