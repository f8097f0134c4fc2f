#pragma once

#include <cstddef>
#include <string_view>

namespace cw::store::detail {

inline constexpr std::size_t kBuiltinPackCount = 8;

/// The texts of src/store/rules/<name>.json, in pack table order; generated at build time.
extern const std::string_view kBuiltinPackTexts[kBuiltinPackCount];

}  // namespace cw::store::detail
