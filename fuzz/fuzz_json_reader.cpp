// Property of the JSON reader on any bytes: no crash and no sanitizer report; a document that reads is
// also accepted by the skipping reader, and writing it (in both key orders) and reading it again gives
// an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto skipped = cw::json::check(text);
    auto value = cw::json::parse(text);
    if (!value) return 0;
    if (!skipped) std::abort();

    auto again = cw::json::parse(cw::json::to_text(*value));
    if (!again || !(*again == *value)) std::abort();

    auto sorted = cw::json::parse(cw::json::to_text(*value, {.sort_keys = true}));
    if (!sorted ||
        cw::json::to_text(*sorted, {.sort_keys = true}) != cw::json::to_text(*value, {.sort_keys = true}))
        std::abort();
    return 0;
}
