/*
 * Turns a SifterError into one line of text that quotes the rule, and adds `detail` only for the
 * RegexCompile and Validation codes.
 */
#include "sifters/error.h"

namespace cw::sifters {

std::string SifterError::display() const {
    switch (code) {
        case Code::NotActive:
            return fmt::format("rule '{}' is not runtime-eligible (status != Active)", rule);
        case Code::NotImplemented:
            return fmt::format("rule '{}' kind is not implemented at MVP", rule);
        case Code::RegexCompile:
            return fmt::format("rule '{}' regex failed to compile: {}", rule, detail);
        case Code::EmptyKeywords:
            return fmt::format("rule '{}' keyword list is empty", rule);
        case Code::MissingPattern:
            return fmt::format("rule '{}' pattern is missing", rule);
        case Code::Validation:
            return fmt::format("rule '{}' validation failed: {}", rule, detail);
    }
    // Reached only for a value outside the listed codes, such as a raw number cast to Code; the
    // text is then empty.
    return {};
}

}  // namespace cw::sifters
