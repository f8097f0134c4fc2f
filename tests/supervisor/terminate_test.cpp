#include "supervisor/terminate.h"

#include <gtest/gtest.h>

#include "support.h"

namespace cw::supervisor {
namespace {

using namespace testing;
using platform::KillResult;

TEST(Terminate, SignalsOnlyAnAcceptedHeldProcessAndWaitsForItsEnd) {
    auto child = start({sleep_binary().string(), "30"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const auto accept_all = [](const platform::ProcessFacts&) { return true; };

    std::vector<platform::ProcessFacts> seen;
    EXPECT_EQ(terminate_process(
                  pid,
                  [&](const platform::ProcessFacts& facts) {
                      seen.push_back(facts);
                      return false;
                  },
                  std::chrono::milliseconds(0)),
              KillResult::Refused);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, pid);
    EXPECT_TRUE(platform::real_system().pid_alive(pid));

    EXPECT_EQ(terminate_process(pid, accept_all, std::chrono::seconds(10)), KillResult::Exited);
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM);
    // Reaped: nothing is held any more, nothing is signalled.
    EXPECT_EQ(terminate_process(pid, accept_all, std::chrono::milliseconds(0)), KillResult::Refused);
    EXPECT_EQ(terminate_process(0, accept_all, std::chrono::milliseconds(0)), KillResult::Refused);
}

TEST(Terminate, AProcessThatIgnoresTheRequestIsReportedAsSignalled) {
    auto child = start({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"});
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // Give the shell time to install its trap; the guard only waits for the shell to be running.
    ASSERT_TRUE(eventually([&] { return platform::real_system().pid_alive(pid); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(terminate_process(
                  pid, [](const platform::ProcessFacts&) { return true; }, std::chrono::milliseconds(100)),
              KillResult::Signalled);
    EXPECT_TRUE(platform::real_system().pid_alive(pid));
    (void)child.kill();
    (void)child.wait();
}

}  // namespace
}  // namespace cw::supervisor
