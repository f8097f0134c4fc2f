#include "mcp/tools/results.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/severity.h"

namespace cw::mcp::tools {

namespace {

// Keys a reply record leaves out when empty but the result always carries.
void write_null_when_absent(json::Value& object, std::string_view key) {
    if (!object.find(key)) object.set(std::string(key), json::Value());
}

template <class R>
ToolOutcome shape(const R& reply) {
    if constexpr (std::is_same_v<R, ipc::RuntimeStateResponse>) {
        // The snapshot keeps its record's field order, unlike every other result.
        json::Writer writer(json::WriteOptions{}, [] {
            std::string buffer;
            buffer.reserve(128);
            return buffer;
        }());
        json::write(writer, reply);
        if (writer.error()) return std::unexpected(serialize_error(*writer.error()));
        return text_result(writer.take());
    } else if constexpr (std::is_same_v<R, ipc::HealthResponse>) {
        json::Value result(json::Object{});
        result.set("ok", true);
        result.set("uptime_secs", reply.uptime_secs);
        return json_result(result);
    } else {
        auto value = record_value(reply);
        if (!value) return std::unexpected(serialize_error(value.error()));
        if constexpr (std::is_same_v<R, ipc::EventContextResponse>) {
            write_null_when_absent(*value, "unavailable_reason");
            write_null_when_absent(*value, "pointer_unavailable_reason");
        } else if constexpr (std::is_same_v<R, ipc::RegistryImportPackResponse>) {
            if (!value->find("failed")) value->set("failed", json::Value(json::Array{}));
        }
        return json_result(*value);
    }
}

}  // namespace

ToolOutcome shape_reply(const ipc::IpcResponse& reply) {
    return std::visit([](const auto& r) { return shape(r); }, reply);
}

std::optional<json::Value> new_events_notification(const ipc::SubscriptionPullResponse& reply) {
    if (reply.events.empty()) return std::nullopt;
    core::Severity highest = reply.events.front().event.severity;
    for (const auto& event : reply.events) {
        if (core::severity_rank(event.event.severity) > core::severity_rank(highest)) {
            highest = event.event.severity;
        }
    }
    json::Value data(json::Object{});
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
