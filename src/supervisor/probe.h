#pragma once

// The health probe: the one test of whether a daemon serves an endpoint. It connects (the server
// must run as our uid or root), sends one `health` request frame, reads one reply frame and answers
// yes only for a successful health reply, all within 500 ms. It never says why it answered no.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "supervisor/locations.h"

namespace cw::supervisor::ensure {

inline constexpr std::chrono::milliseconds kProbeBudget{500};
/// The pause before another connect when the endpoint's backlog is full.
inline constexpr std::chrono::milliseconds kBusyRetry{25};

/// What a successful health reply tells; `idle_secs` is absent for a daemon that does not report it.
struct HealthReply {
    std::uint64_t uptime_secs = 0;
    std::optional<std::uint64_t> idle_secs;

    friend bool operator==(const HealthReply&, const HealthReply&) = default;
};

/// One reply payload judged: the health reply when `result` is ok with a health response, none for
/// anything else (an error reply, another method, malformed JSON, trailing bytes, a repeated key).
std::optional<HealthReply> judge_health_reply(std::string_view payload);

/// The probe with what the reply told. Runs on the caller's executor.
boost::asio::awaitable<std::optional<HealthReply>> probe_health(EndpointKind endpoint);

/// Whether a daemon answered the health request in time.
boost::asio::awaitable<bool> probe(EndpointKind endpoint);

}  // namespace cw::supervisor::ensure
