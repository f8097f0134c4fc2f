#pragma once

#include <cstddef>
#include <cstdint>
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

/// Store timestamps for rows stamped one after another: the text `format_store_time` writes, into a
/// buffer of the caller's, with no allocation. The date and time of day of the last second stamped are
/// kept, so that a row of the same second writes only its fraction.
class StoreStamper {
  public:
    /// The longest store timestamp: "YYYY-MM-DDThh:mm:ss.nnnnnnnnnZ".
    static constexpr std::size_t kMaxBytes = 30;

    /// Writes the store timestamp of `time` to `out` (room for `kMaxBytes`) and returns its length; fails
    /// as `format_store_time` does.
    std::expected<std::size_t, StoreError> format(core::Timestamp time, char* out);
    /// The store timestamp of now.
    std::expected<std::size_t, StoreError> now(char* out) { return format(core::Timestamp::now(), out); }

  private:
    static constexpr std::size_t kSecondBytes = 19;  ///< "YYYY-MM-DDThh:mm:ss"
    std::int64_t second_ = 0;
    bool known_ = false;
    char second_text_[kSecondBytes] = {};
};

}  // namespace cw::store
