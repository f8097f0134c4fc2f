#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/variant_error.h"

namespace cw::sifters {

/// Why a rule list did not compile. Every code names a rule (`rule`: its id; for `NotImplemented` the id,
/// "/" and the kind's display name; "<aho>" or "<set>" for the shared matchers); `RegexCompile` and
/// `Validation` carry a second text (`detail`).
struct SifterError {
    enum class Code : std::uint8_t {
        NotActive,
        NotImplemented,
        RegexCompile,
        EmptyKeywords,
        MissingPattern,
        Validation
    };

    Code code = Code::NotActive;
    std::string rule;
    std::string detail;

    std::string display() const;

    friend bool operator==(const SifterError&, const SifterError&) = default;
};

}  // namespace cw::sifters

template <>
struct fmt::formatter<cw::sifters::SifterError> : cw::core::DisplayFormatter<cw::sifters::SifterError> {};
