#pragma once

#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace cw::core {

/// The shape of an error whose cases are the alternatives of `Detail`, each a struct holding what its
/// display text needs. An error type derives from a struct that declares its cases (so they are named
/// `Error::Case`) and from this, and adds `display()`, the system's text.
template <class Detail>
class VariantError {
  public:
    VariantError(Detail detail) : detail_(std::move(detail)) {}  // NOLINT: implicit on purpose

    const Detail& detail() const noexcept { return detail_; }
    template <class Case>
    bool is() const noexcept {
        return std::holds_alternative<Case>(detail_);
    }
    template <class Case>
    const Case* get_if() const noexcept {
        return std::get_if<Case>(&detail_);
    }

    friend bool operator==(const VariantError&, const VariantError&) = default;

  private:
    Detail detail_;
};

/// Formats an error as its `display()` text: `template <> struct fmt::formatter<E> : DisplayFormatter<E> {};`
template <class Error>
struct DisplayFormatter : fmt::formatter<std::string_view> {
    auto format(const Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.display(), ctx);
    }
};

}  // namespace cw::core
