#pragma once

// The stable hash of a subscription predicate: clients compare it to tell whether two subscriptions
// follow the same filter, so it must not depend on the process (no random keys) nor on list order.

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/params_records.h"

namespace cw::daemon::subscriptions {

/// SipHash-1-3 with both keys 0.
std::uint64_t siphash13_zero_keys(std::string_view bytes) noexcept;

/// The bytes the predicate hash is taken over: each optional field as a presence byte and its value,
/// lists sorted bytewise (kinds also without repeats) and written as a little-endian u64 count, each
/// text followed by 0xFF; the sources as their selector byte and the ids' text forms.
std::string predicate_hash_input(const cw::ipc::SubscriptionPredicate& predicate);

std::uint64_t predicate_hash(const cw::ipc::SubscriptionPredicate& predicate);

}  // namespace cw::daemon::subscriptions
