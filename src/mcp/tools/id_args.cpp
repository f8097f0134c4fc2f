/*
 * Serializes an activation scope as a JSON object whose `kind` key always comes first. It is
 * followed by at most one id key, the one that matches the active alternative of the scope's
 * variant.
 */
#include "mcp/tools/id_args.h"

#include <variant>

#include "core/activation_scope.h"

namespace cw::mcp::tools {

void activation_scope_value(json::Writer& writer, const core::ActivationScope& scope) {
    writer.begin_object();
    writer.key("kind");
    writer.string(scope.kind_word());
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // `if constexpr` picks the branch for each alternative at compile time. An alternative
            // not listed here, such as a global scope, gets only the `kind` key.
            if constexpr (std::is_same_v<S, core::ActivationScope::Bucket>) {
                writer.key("bucket_id");
                writer.string(s.bucket_id.to_string());
            } else if constexpr (std::is_same_v<S, core::ActivationScope::Job>) {
                writer.key("job_id");
                writer.string(s.job_id.to_string());
            } else if constexpr (std::is_same_v<S, core::ActivationScope::Probe>) {
                writer.key("probe_id");
                writer.string(s.probe_id.to_string());
            }
        },
        scope.value);
    writer.end_object();
}

}  // namespace cw::mcp::tools
