#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

namespace cw::core {

/// The core's error for values that fail to read or to validate: identifiers, severity names and the
/// event pointer rule. Display texts are the system's own and reach clients unchanged.
class ModelError {
  public:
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

    ModelError(Detail detail) : detail_(std::move(detail)) {}  // NOLINT: implicit on purpose

    const Detail& detail() const noexcept { return detail_; }
    template <class Variant>
    bool is() const noexcept {
        return std::holds_alternative<Variant>(detail_);
    }
    template <class Variant>
    const Variant* get_if() const noexcept {
        return std::get_if<Variant>(&detail_);
    }

    std::string to_string() const;

    friend bool operator==(const ModelError&, const ModelError&) = default;

  private:
    Detail detail_;
};

}  // namespace cw::core

template <>
struct fmt::formatter<cw::core::ModelError> : fmt::formatter<std::string_view> {
    auto format(const cw::core::ModelError& error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
