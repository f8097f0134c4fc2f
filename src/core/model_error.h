#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/variant_error.h"

namespace cw::core {

/// The cases of `ModelError`.
struct ModelErrorCases {
    /// "could not parse identifier '{input}': {message}"
    struct IdParse {
        std::string input;
        std::string message;
        friend bool operator==(const IdParse&, const IdParse&) = default;
    };
    /// "unknown severity '{input}' (expected one of trace/debug/info/low/medium/high/critical)"
    struct BadSeverity {
        std::string input;
        friend bool operator==(const BadSeverity&, const BadSeverity&) = default;
    };
    /// "event '{event_id}' (severity {severity}) has neither pointer nor pointer_unavailable_reason"
    struct PointerMissing {
        std::string event_id;
        std::string severity;
        friend bool operator==(const PointerMissing&, const PointerMissing&) = default;
    };
    using Detail = std::variant<IdParse, BadSeverity, PointerMissing>;
};

/// The core's error for values that fail to read or to validate: identifiers, severity names and the
/// event pointer rule. Display texts are the system's own and reach clients unchanged.
class ModelError : public ModelErrorCases, public VariantError<ModelErrorCases::Detail> {
  public:
    using VariantError::VariantError;

    std::string display() const;
};

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::ModelError> : cw::core::DisplayFormatter<cw::core::ModelError> {};
