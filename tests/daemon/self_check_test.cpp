/*
 * Tests for the daemon's start-up path: the bootstrap self-check with its rendered report and
 * audit rows, how the data directory is created or checked, the idle reaper and how its tick is
 * derived, the warning for a SIMD scan that fails its start-up check, and the shutdown signal.
 * Each filesystem test runs in a fresh temporary directory made by the HostDir fixture and removed
 * afterwards. The self-check result is a pair: the built daemon, whose store the tests shut down
 * themselves, and the report.
 */
#include "daemon/host/self_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/host/idle_reaper.h"

namespace cw::daemon {
namespace {

// Gives each test its own directory under the system temp path, so tests never share data dirs or
// leftover modes.
class HostDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is a writable
        // std::string and is read back after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // remove_all also deletes what the daemon created, so every test must shut its store down
    // before it returns.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string sub(const std::string& name) const { return (dir_ / name).string(); }
    // Masks st_mode with 07777 so setuid, setgid and sticky bits count along with the permission
    // bits, and the file-type bits are dropped; a failing stat reports the path and yields the
    // mode of a zeroed struct.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::filesystem::path dir_;
};

// The data dir is two levels below a missing parent, so bootstrap has to create a, a/b and state;
// the report text is compared whole, so any change to a check's label or the summary line must be
// made here too.
TEST_F(HostDir, FreshDirectoryPassesTheExactReport) {
    const std::string data = sub("a/b/state");
    auto checked = bootstrap_self_check(DaemonConfig::defaults(data));
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    EXPECT_EQ(checked->second.render(),
              "cinderwickd self-check:\n"
              "  [ok     ] store + V0003 audit migration: reachable\n"
              "  [ok     ] persistent audit: emit round trip\n"
              "  [ok     ] persistent audit: self_check row visible\n"
              "  [ok     ] router: bucket_create allowed\n"
              "  [ok     ] router -> persistent audit pipeline: bucket_create row visible\n"
              "  [ok     ] policy: sudo denied (structural)\n"
              "  [ok     ] transport: no UDS, no TCP, no MCP stdio (CW37/CW40 scope)\n"
              "  [ok     ] command execution: not wired (CW38/CW44 scope)\n"
              "  summary: 8 checks, 0 failures\n");
    // The self-check row first, then the router's bucket row.
    auto rows = checked->first.state->audit->since(store::AuditQuery{});
    ASSERT_TRUE(rows.has_value());
    // The order of the collected actions is the order since() returns, which the test expects to
    // be emission order.
    std::vector<std::string> actions;
    for (const auto& row : *rows) actions.push_back(row.action);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0], "self_check");
    EXPECT_EQ(actions[1], "bucket_create");
    EXPECT_EQ((*rows)[0].profile, "DeveloperLocal");
    EXPECT_EQ((*rows)[0].actor, "self_check");
    // Shuts the store down before TearDown removes the directory under it.
    EXPECT_TRUE(checked->first.store().shutdown().has_value());
    // Everything the daemon created is owner-only.
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(sub("a/b")), 0700u);
}

// A regular file in the path makes creating the directory fail with ENOTDIR; the test pins both
// the error kind and the full message, including the OS error text and number.
TEST_F(HostDir, DataDirectoryThatCannotBeCreatedIsTheBootstrapKind) {
    std::ofstream(sub("file")) << "x";
    auto checked = bootstrap_self_check(DaemonConfig::defaults(sub("file/state")));
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, RuntimeError::Kind::Bootstrap);
    EXPECT_EQ(checked.error().display(), "bootstrap error: failed to create data dir '" + sub("file/state") +
                                             "': Not a directory (os error 20)");
}

// An existing directory is accepted as it is only when neither group nor others can write to it,
// and its mode is never altered, whether it is accepted or refused.
TEST_F(HostDir, ExistingDirectoryIsUsedUnlessOthersCanWriteAndNeverChanged) {
    // Used as it is when nobody else can put a name in it.
    for (const mode_t mode : {0700, 0750, 0755}) {
        const std::string mine = sub(fmt::format("mine{:o}", mode));
        ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(mine.c_str(), mode), 0);
        // The mode is put in place with chmod after mkdir, so the process umask cannot change it.
        EXPECT_TRUE(make_private_directory(mine).has_value()) << std::oct << mode;
        EXPECT_EQ(mode_of(mine), mode);
    }
    // Refused as it is when others could write to it.
    for (const mode_t mode : {0770, 0775, 0777, 01777, 0703}) {
        const std::string shared = sub(fmt::format("shared{:o}", mode));
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        auto refused = make_private_directory(shared);
        ASSERT_FALSE(refused.has_value()) << std::oct << mode;
        EXPECT_EQ(refused.error(),
                  fmt::format("has mode {:04o}; an existing data dir is used only when nobody "
                              "else can write to it, and is never changed",
                              mode));
        // Refusal leaves the mode as it was found, with no tightening.
        EXPECT_EQ(mode_of(shared), mode);
    }
    // Formatting 0700 with {:o} gives "mine700", so this is the directory the first loop created
    // and accepted.
    const std::string mine = sub("mine700");

    // The link points at an acceptable directory, yet it is refused as a symbolic link without
    // being followed.
    std::filesystem::create_directory_symlink(mine, sub("link"));
    EXPECT_EQ(make_private_directory(sub("link")), std::unexpected(std::string("is a symbolic link")));
    std::ofstream(sub("plain")) << "x";
    EXPECT_EQ(make_private_directory(sub("plain")),
              std::unexpected(std::string("Not a directory (os error 20)")));
}

// With the last activity 300 s in the past and a ttl of 120 s, the reaper must raise shutdown on
// its first tick, with no timer wait needed.
TEST_F(HostDir, TheIdleReapersFirstTickIsDueAtOnce) {
    DaemonConfig config = DaemonConfig::defaults(sub("state"));
    config.daemon.idle_ttl_secs = 120;  // a tick of 60 s
    auto checked = bootstrap_self_check(std::move(config));
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    auto daemon = std::make_shared<BuiltDaemon>(std::move(checked->first));
    // Backdates the activity stamp rather than waiting for real time to pass.
    daemon->server->activity.touch(std::chrono::steady_clock::now() - std::chrono::seconds(300));

    // Idle for longer than the ttl already: the first tick, due at once, reaps it; no time need pass.
    boost::asio::io_context context;
    spawn_idle_reaper(context.get_executor(), daemon);
    // poll never blocks, so the loop runs only handlers that are already ready; the 100-round cap
    // keeps a broken reaper from hanging the test.
    for (int round = 0; round < 100 && !daemon->shutdown->raised(); ++round) context.poll();
    EXPECT_TRUE(daemon->shutdown->raised());
    EXPECT_TRUE(daemon->store().shutdown().has_value());
}

// The cases pin the rule: half the ttl, at least 1 for any nonzero ttl and at most 60, with 0
// staying 0; for example 3 gives 1, 119 gives 59, and 1800 is capped at 60, as is the largest
// uint64.
TEST(IdleTick, DerivedFromTheIdleTime) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0},    {1, 1},     {2, 1},
        {3, 1},    {10, 5},    {119, 59},
        {120, 60}, {1800, 60}, {18446744073709551615ull, 60}};
    for (const auto& [ttl, tick] : cases) EXPECT_EQ(idle_tick_secs(ttl), tick) << ttl;
}

// Going by the messages, the SimdCheck fields are: engine supported, literal placements, literal
// misses, an unused field, line placements and pattern misses.
TEST(SimdScanWarning, OnlyAnEngineThatMissedIsReported) {
    // No misses in either scan gives no warning.
    EXPECT_EQ(simd_scan_warning(sifters::SimdCheck{true, 17199, 0, {}, 19800, 0}), std::nullopt);
    // A CPU the library does not run on has always had the automaton.
    EXPECT_EQ(simd_scan_warning(sifters::SimdCheck{false, 0, 0, {}}), std::nullopt);
    // One line, for the scan that takes over.
    EXPECT_EQ(
        simd_scan_warning(sifters::SimdCheck{true, 17199, 1759, {}, 19800, 40}),
        "the SIMD literal scan missed 1759 of 17199 literal placements of its start-up check on this CPU; "
        "output lines are picked by the keyword automaton instead");
    // When only the pattern scan missed, the line names the literal scan as the fallback; in the
    // case above both scans missed, and only the literal line is given.
    EXPECT_EQ(simd_scan_warning(sifters::SimdCheck{true, 17199, 0, {}, 19800, 40}),
              "the SIMD pattern scan missed 40 of 19800 line placements of its start-up check on this CPU; "
              "output lines are picked by the literal scan instead");
}

// Checks that a trigger before anyone waits is not lost, that a second trigger is harmless, and
// that a wait started before the trigger blocks until it comes.
TEST(Shutdown, RaisedBeforeTheWaitStillEndsIt) {
    boost::asio::io_context context;
    ShutdownSignal signal;
    // The second trigger must neither throw nor change the outcome.
    signal.trigger();
    signal.trigger();
    bool done = false;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { co_await signal.wait(); },
        [&](std::exception_ptr) { done = true; });
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);

    ShutdownSignal later;
    bool woke = false;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { co_await later.wait(); },
        [&](std::exception_ptr) { woke = true; });
    // run_for stopped the context once it ran out of work, so restart is needed before it can run
    // again.
    context.restart();
    context.poll();
    // A single non-blocking poll must leave the untriggered wait pending.
    EXPECT_FALSE(woke);
    later.trigger();
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace cw::daemon
