/*
 * Provides a platform::System whose file and clock calls go to the real system, while its process
 * calls read maps that the test fills in. processes answers list_pids, pid_alive and
 * process_facts. held, when it has a pid, replaces what kill_process sees at the moment of the
 * kill. killed records every accepted kill, and on_kill runs after each one. add builds entries
 * whose owner defaults to uid, the fake's own user.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/system.h"

namespace cw::supervisor::testing {

/// The real machine for files and the clock, with a process table of its own: processes that are
/// not there, belong to someone else or change between two looks.
class FakeSystem : public platform::System {
  public:
    // Keyed by pid, so list_pids returns pids in ascending order.
    std::map<std::uint32_t, platform::ProcessFacts> processes;
    /// The facts `kill_process` sees through its hold, when they differ from `processes` (a recycle).
    std::map<std::uint32_t, platform::ProcessFacts> held;
    std::vector<std::uint32_t> killed;
    /// Runs for every accepted kill (to stop a real process behind a fake entry).
    std::function<void(std::uint32_t)> on_kill;
    // The pid and uid the fake reports as its own.
    std::uint32_t own = 1000;
    uid_t uid = 500;

    void add(std::uint32_t pid, std::string image, std::vector<std::string> command_line = {},
             std::optional<uid_t> owner = std::nullopt, std::string cwd = {}) {
        // With no owner given, the process belongs to the fake's own user.
        processes[pid] = platform::ProcessFacts{pid, owner.value_or(uid), std::move(image),
                                                std::move(command_line), std::move(cwd)};
    }

    std::uint32_t own_pid() const override { return own; }
    uid_t own_uid() const override { return uid; }
    std::expected<std::vector<std::uint32_t>, platform::OsError> list_pids() override {
        std::vector<std::uint32_t> pids;
        for (const auto& [pid, facts] : processes) pids.push_back(pid);
        return pids;
    }
    bool pid_alive(std::uint32_t pid) override { return processes.contains(pid); }
    std::optional<platform::ProcessFacts> process_facts(std::uint32_t pid) override {
        auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return found->second;
    }
    std::expected<platform::KillResult, platform::OsError> kill_process(
        std::uint32_t pid, const std::function<bool(const platform::ProcessFacts&)>& accept,
        std::chrono::milliseconds) override {
        // A held entry takes priority, so a process can look one way when first inspected and
        // another way at the kill.
        auto facts = held.contains(pid) ? std::optional(held[pid]) : process_facts(pid);
        // No facts, or facts the caller rejects, give Refused, and nothing is recorded.
        if (!facts || !accept(*facts)) return platform::KillResult::Refused;
        // An accepted kill leaves the entry in processes, so pid_alive still reports the pid
        // unless on_kill or the test removes it.
        killed.push_back(pid);
        if (on_kill) on_kill(pid);
        return platform::KillResult::Signalled;
    }
    std::chrono::steady_clock::time_point now() override { return real().now(); }
    std::expected<std::string, platform::OsError> read_file(const std::filesystem::path& path) override {
        return real().read_file(path);
    }
    std::expected<void, platform::OsError> write_file(const std::filesystem::path& path,
                                                      std::string_view bytes) override {
        return real().write_file(path, bytes);
    }
    std::expected<void, platform::OsError> rename_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) override {
        return real().rename_file(from, to);
    }
    std::expected<void, platform::OsError> remove_file(const std::filesystem::path& path) override {
        return real().remove_file(path);
    }
    std::expected<void, platform::OsError> create_directories(const std::filesystem::path& path) override {
        return real().create_directories(path);
    }
    platform::PathKind path_kind(const std::filesystem::path& path) override {
        return real().path_kind(path);
    }
    std::expected<std::vector<std::string>, platform::OsError> list_directory(
        const std::filesystem::path& path) override {
        return real().list_directory(path);
    }

  private:
    // Every non-process call is forwarded here.
    static platform::System& real() { return platform::real_system(); }
};

}  // namespace cw::supervisor::testing
