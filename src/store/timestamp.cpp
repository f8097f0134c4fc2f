/*
 * Turns core timestamps into the store's RFC 3339 text and back, wrapping the core's errors as
 * StoreError. StoreStamper keeps the first 19 characters of the last whole second it formatted, so
 * stamps taken within that same second skip the core formatter and only append a fraction and the
 * "Z".
 */
#include "store/timestamp.h"

#include <cstring>

namespace cw::store {

std::expected<std::string, StoreError> format_store_time(core::Timestamp time) {
    auto text = time.to_rfc3339();
    if (!text) return std::unexpected(StoreError::time_format(std::move(text.error())));
    return std::move(*text);
}

std::expected<std::string, StoreError> store_timestamp() {
    return format_store_time(core::Timestamp::now());
}

std::expected<core::Timestamp, StoreError> parse_store_time(std::string_view text) {
    auto time = core::Timestamp::parse_rfc3339(text);
    if (!time) return std::unexpected(StoreError::time_parse(std::move(time.error())));
    return *time;
}

std::expected<std::size_t, StoreError> StoreStamper::format(core::Timestamp time, char* out) {
    if (!known_ || time.unix_seconds() != second_) {
        // A new second: its text is the one `format_store_time` writes for the whole second, less its "Z".
        auto whole = format_store_time(core::Timestamp::from_unix(time.unix_seconds()));
        if (!whole) return std::unexpected(std::move(whole.error()));
        // Anything other than 19 characters plus the "Z" would not fit the cached text, so it is
        // refused rather than copied.
        if (whole->size() != kSecondBytes + 1)
            return std::unexpected(StoreError::time_format("unexpected timestamp text " + *whole));
        std::memcpy(second_text_, whole->data(), kSecondBytes);
        second_ = time.unix_seconds();
        known_ = true;
    }
    std::memcpy(out, second_text_, kSecondBytes);
    std::size_t size = kSecondBytes;
    // Worked example: nanos 120000000 is stripped to 12 with digits 2, and the loop then fills
    // positions size+2 and size+1 with '2' and '1', giving ".12"; size grows by 3.
    if (std::uint32_t nanos = time.subsec_nanos(); nanos != 0) {
        // Nine digits with the trailing zeros dropped.
        int digits = 9;
        while (nanos % 10 == 0) {
            nanos /= 10;
            --digits;
        }
        out[size] = '.';
        for (int i = digits; i > 0; --i, nanos /= 10)
            out[size + static_cast<std::size_t>(i)] = static_cast<char>('0' + nanos % 10);
        size += static_cast<std::size_t>(digits) + 1;
    }
    out[size++] = 'Z';
    return size;
}

}  // namespace cw::store
