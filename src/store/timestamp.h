#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/time.h"
#include "store/error.h"

namespace cw::store {

/// The store timestamp of `time`: RFC 3339 text in UTC ending in "Z", with a fraction only when the
/// sub-second part is not zero. Fails with `TimeFormat` for a year outside 0 to 9999.
std::expected<std::string, StoreError> format_store_time(core::Timestamp time);

/// The store timestamp of now.
std::expected<std::string, StoreError> store_timestamp();

/// A stored timestamp read back; fails with `TimeParse`.
std::expected<core::Timestamp, StoreError> parse_store_time(std::string_view text);

}  // namespace cw::store
