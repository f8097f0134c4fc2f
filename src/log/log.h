#pragma once

// The one logging interface of every module: a record is a level, a target (the module path), a
// message and optional name=value fields. Records go to the process-wide sink when one is installed
// and pass its level filter; otherwise they are discarded at the cost of one atomic load.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace cw::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

struct Field {
    std::string_view name;
    std::string value;
};

/// Where records go. `write` is called on the emitting thread and must not block.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) = 0;
    /// The least level the sink takes.
    virtual Level threshold() const = 0;
};

/// Installs `sink` as the process-wide sink unless one is installed already (then nothing changes
/// and false is returned).
bool install(std::shared_ptr<Sink> sink);
/// Removes `sink` when it is the installed one.
void uninstall(const Sink* sink);

/// True when a record at `level` would be taken: lets a caller skip formatting.
bool enabled(Level level) noexcept;

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    record(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace cw::log
