#pragma once

#include <gtest/gtest.h>

#include <sstream>

#include "platform/system.h"
#include "supervisor/ensure.h"
#include "support.h"

namespace cw::supervisor::testing {

/// A state directory, a socket endpoint and a copy of the fake daemon named cinderwickd. Every
/// daemon that recorded a start is killed at the end.
class DaemonFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(temp_.path() / "bin");
        binary_ = copy_program(CW_FAKE_DAEMON, temp_.path() / "bin" / "cinderwickd");
        state_ = temp_.path() / "state";
        options_.daemon_binary = binary_;
        options_.state_dir = state_;
        options_.log_dir = state_ / "logs";
        options_.endpoint = EndpointKind::unix_socket(temp_.sub("d.sock"));
        options_.bind_timeout = std::chrono::seconds(10);
        options_.allow_spawn = true;
    }
    void TearDown() override {
        for (std::uint32_t pid : started_pids()) kill_pid(pid);
    }

    /// The pids of the "start" blocks in starts.log, in order.
    std::vector<std::uint32_t> started_pids() const {
        std::vector<std::uint32_t> pids;
        std::istringstream log(read_text(state_ / "starts.log"));
        for (std::string line; std::getline(log, line);) {
            if (line.starts_with("start "))
                pids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(6))));
        }
        return pids;
    }
    /// The values of the lines "<tag> <value>" of starts.log.
    std::vector<std::string> recorded(std::string_view tag) const {
        std::vector<std::string> values;
        std::istringstream log(read_text(state_ / "starts.log"));
        const std::string prefix = std::string(tag) + " ";
        for (std::string line; std::getline(log, line);) {
            if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
        }
        return values;
    }
    /// Starts a daemon through ensure and returns its pid.
    std::uint32_t start_daemon() {
        EnsureOutcome outcome = run(ensure::ensure(options_.clone()));
        if (outcome.index() != 1) {
            ADD_FAILURE() << "no daemon started: " << std::get<Unavailable>(outcome).last_error;
            return 0;
        }
        return *std::get<Started>(outcome).pid;
    }

    TempDir temp_;
    EnvGuard env_;
    std::filesystem::path binary_;
    std::filesystem::path state_;
    EnsureOptions options_;
};

}  // namespace cw::supervisor::testing
