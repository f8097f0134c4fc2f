/*
 * Renders each ModelError case as its client-facing text through a visitor over the case variant.
 */
#include "core/model_error.h"

#include <fmt/format.h>

namespace cw::core {

std::string ModelError::display() const {
    struct Visitor {
        std::string operator()(const IdParse& e) const {
            return fmt::format("could not parse identifier '{}': {}", e.input, e.message);
        }
        std::string operator()(const BadSeverity& e) const {
            return fmt::format(
                "unknown severity '{}' (expected one of trace/debug/info/low/medium/high/critical)", e.input);
        }
        std::string operator()(const PointerMissing& e) const {
            return fmt::format("event '{}' (severity {}) has neither pointer nor pointer_unavailable_reason",
                               e.event_id, e.severity);
        }
    };
    // Each alternative of the variant needs an overload in Visitor, or `std::visit` does not
    // compile.
    return std::visit(Visitor{}, detail());
}

}  // namespace cw::core
