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

// The processes a replaced daemon leaves behind: every descendant is found while it is still their
// ancestor, and ended afterwards only while it is the same process (its start time), so an id given
// to another process meanwhile is never hit.
TEST(Terminate, DescendantsAreFoundAndEndedOnlyAsTheSameProcesses) {
    auto parent = start({"/bin/sh", "-c", "sh -c 'sleep 30 & wait' & sleep 30 & wait"});
    const auto pid = static_cast<std::uint32_t>(parent.pid());
    std::vector<ProcessMark> found;
    ASSERT_TRUE(eventually([&] {
        found = descendants_of(pid);
        return found.size() == 3;  // the inner shell, its sleep, and the outer sleep
    }));
    for (const auto& mark : found) EXPECT_GT(mark.start_ticks, 0u);

    // A mark whose start time is not the process's names another process: left alone.
    ProcessMark stranger = found[0];
    ++stranger.start_ticks;
    const EndedProcesses untouched = end_processes({stranger});
    EXPECT_TRUE(untouched.ended.empty());
    EXPECT_TRUE(untouched.left.empty());
    EXPECT_TRUE(platform::real_system().pid_alive(stranger.pid));

    const EndedProcesses ended = end_processes(found);
    EXPECT_EQ(ended.ended.size(), 3u);
    EXPECT_TRUE(ended.left.empty());
    EXPECT_TRUE(eventually([&] { return descendants_of(pid).empty(); }));
    (void)parent.kill();
    (void)parent.wait();
}

}  // namespace
}  // namespace cw::supervisor
