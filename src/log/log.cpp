#include "log/log.h"

#include <atomic>
#include <mutex>

namespace cw::log {

namespace {

// The level check runs on every emit without a lock; the sink pointer itself is read under the
// mutex only when the check passes. One past Error means "no sink".
constexpr std::uint8_t kNoSink = static_cast<std::uint8_t>(Level::Error) + 1;
std::atomic<std::uint8_t> g_threshold{kNoSink};
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;

}  // namespace

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "ERROR";
}

bool install(std::shared_ptr<Sink> sink) {
    if (!sink) return false;
    std::lock_guard lock(g_mutex);
    if (g_sink) return false;
    g_threshold.store(static_cast<std::uint8_t>(sink->threshold()), std::memory_order_release);
    g_sink = std::move(sink);
    return true;
}

void uninstall(const Sink* sink) {
    std::lock_guard lock(g_mutex);
    if (g_sink.get() != sink) return;
    g_threshold.store(kNoSink, std::memory_order_release);
    g_sink.reset();
}

bool enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) >= g_threshold.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level)) return;
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    if (sink && level >= sink->threshold()) sink->write(level, target, message, fields);
}

}  // namespace cw::log
