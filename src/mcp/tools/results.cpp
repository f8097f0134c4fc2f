/*
 * Turns a daemon reply into a tool result text. `shape_reply` visits the `IpcResponse` variant,
 * and the `if constexpr` chain in `shape` picks one writing rule per reply type. The runtime state
 * snapshot is written as-is, health gets a hand-built object, and every other reply goes through
 * `sorted_record_text`, some with default members. `new_events_notification` builds the message
 * parameters for a pull that returned events.
 */
#include "mcp/tools/results.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/severity.h"

namespace cw::mcp::tools {

namespace {

// Keys a reply record leaves out when empty but the result always carries.
constexpr DefaultMember kContextReasons[] = {{"unavailable_reason", "null"},
                                             {"pointer_unavailable_reason", "null"}};
// Keeps a `failed` key as `[]` in the import-pack result when the reply record leaves it out.
constexpr DefaultMember kPackFailures[] = {{"failed", "[]"}};

template <class R>
Answer shape(const R& reply) {
    // Resolved at compile time, so each variant alternative instantiates exactly one branch.
    if constexpr (std::is_same_v<R, ipc::RuntimeStateResponse>) {
        // The snapshot keeps its record's field order, unlike every other result.
        std::string buffer;
        buffer.reserve(128);
        json::Writer writer(json::WriteOptions{}, std::move(buffer));
        json::write(writer, reply);
        // The snapshot's serialize failure is reported as the error, and `sort_members` is not
        // called, so the record's field order stays.
        if (writer.error()) return std::unexpected(serialize_error(*writer.error()));
        return writer.take();
    } else if constexpr (std::is_same_v<R, ipc::HealthResponse>) {
        // Only `ok` and `uptime_secs` are written, already in ascending key order; `ok` is always
        // true and the reply's other fields are dropped.
        json::Writer writer;
        writer.begin_object();
        writer.key("ok");
        writer.boolean(true);
        writer.key("uptime_secs");
        writer.unsigned_integer(reply.uptime_secs);
        writer.end_object();
        return writer.take();
    } else if constexpr (std::is_same_v<R, ipc::EventContextResponse>) {
        return sorted_record_text(reply, kContextReasons);
    } else if constexpr (std::is_same_v<R, ipc::RegistryImportPackResponse>) {
        return sorted_record_text(reply, kPackFailures);
    } else {
        return sorted_record_text(reply);
    }
}

}  // namespace

Answer shape_reply(const ipc::IpcResponse& reply) {
    return std::visit([](const auto& r) { return shape(r); }, reply);
}

std::optional<json::Value> new_events_notification(const ipc::SubscriptionPullResponse& reply) {
    if (reply.events.empty()) return std::nullopt;
    // Seeded from the first event and replaced only on a strictly higher rank, so ties keep the
    // earliest. For severities [low, high, medium] the result is high.
    core::Severity highest = reply.events.front().event.severity;
    for (const auto& event : reply.events) {
        if (core::severity_rank(event.event.severity) > core::severity_rank(highest)) {
            highest = event.event.severity;
        }
    }
    json::Value data(json::Object{});
    // `count` is the number of events in this pull, whatever their severities.
    data.set("count", static_cast<std::uint64_t>(reply.events.size()));
    data.set("lagged", reply.lagged);
    data.set("max_severity", core::severity_name(highest));
    data.set("subscription", "new_events");
    json::Value params(json::Object{});
    params.set("level", "info");
    params.set("logger", "cinderwick");
    params.set("data", std::move(data));
    return params;
}

}  // namespace cw::mcp::tools
