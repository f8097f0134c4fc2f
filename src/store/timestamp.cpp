#include "store/timestamp.h"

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

}  // namespace cw::store
