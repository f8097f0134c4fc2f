/*
 * Tests the pid file round trip. write_pidfile creates missing directories, writes JSON to a
 * temporary name carrying the writer's pid and renames it onto cinderwickd.pid. parse_pidfile
 * accepts only a strict form of that JSON. read_pidfile yields a record only while its pid is
 * alive and leaves the file in place otherwise. remove_pidfile does nothing when the file is
 * absent.
 */
#include "supervisor/pidfile.h"

#include <gtest/gtest.h>

#include "support.h"

namespace cw::supervisor {
namespace {

using testing::read_text;
using testing::TempDir;

TEST(PidFile, WriteCreatesTheDirectoryAndTheExactBytes) {
    TempDir temp;
    const std::filesystem::path state = temp.path() / "a" / "state";
    // The endpoint holds backslashes and a double quote, so the expected text below checks that
    // both are escaped inside the JSON string.
    const RunningDaemon daemon{4321, "0.1.46", R"(\\.\pipe\cinderwick-al"ice)"};
    ASSERT_TRUE(write_pidfile(state, daemon));
    EXPECT_EQ(read_text(state / "cinderwickd.pid"),
              "{\n  \"pid\": 4321,\n  \"version\": \"0.1.46\",\n"
              "  \"endpoint\": \"\\\\\\\\.\\\\pipe\\\\cinderwick-al\\\"ice\"\n}");
    // Only the pid file is left: the temporary file was renamed onto it.
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(state), std::filesystem::directory_iterator()), 1);
    // Directories this write created are private.
    EXPECT_EQ(std::filesystem::status(state).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // Our own pid is alive, so the record reads back unchanged.
    const RunningDaemon own{static_cast<std::uint32_t>(::getpid()), "0.1.46", daemon.endpoint};
    // read_pidfile checks liveness, so the record with pid 4321 could not be read back. The test's
    // own pid is used instead.
    ASSERT_TRUE(write_pidfile(state, own));
    EXPECT_EQ(read_pidfile(state), own);
    remove_pidfile(state);
    EXPECT_FALSE(std::filesystem::exists(state / "cinderwickd.pid"));
    remove_pidfile(state);  // nothing there: nothing happens
}

TEST(PidFile, WriteFailuresAreReturned) {
    TempDir temp;
    std::ofstream(temp.path() / "file") << "x";
    // The state path runs through a regular file, so creating the directory fails and
    // write_pidfile returns false.
    EXPECT_FALSE(write_pidfile(temp.path() / "file" / "state", RunningDaemon{1, "v", "e"}));
    // A directory where the pid file should be: the rename fails, the temporary file stays.
    std::filesystem::create_directories(temp.path() / "s" / "cinderwickd.pid");
    EXPECT_FALSE(write_pidfile(temp.path() / "s", RunningDaemon{1, "v", "e"}));
    // The temporary name is cinderwickd.pid.tmp- followed by the writing process's pid.
    EXPECT_TRUE(
        std::filesystem::exists(temp.path() / "s" / ("cinderwickd.pid.tmp-" + std::to_string(::getpid()))));
}

TEST(PidFile, TheTemporaryFileIsAlwaysANewFile) {
    // Whatever sits at the temporary name (a link to another file, a leftover of a crashed writer with
    // our pid) is replaced, never written through.
    TempDir temp;
    const std::filesystem::path state = temp.path();
    const std::filesystem::path temporary = state / ("cinderwickd.pid.tmp-" + std::to_string(::getpid()));
    std::ofstream(state / "victim") << "keep";
    // A hard link at the temporary name shares victim's content, so writing through it would
    // change "keep".
    std::filesystem::create_hard_link(state / "victim", temporary);
    ASSERT_TRUE(write_pidfile(state, RunningDaemon{1, "v", "e"}));
    EXPECT_EQ(read_text(state / "victim"), "keep");
    EXPECT_NE(read_text(state / "cinderwickd.pid").find("\"pid\": 1,"), std::string::npos);

    // The first write renamed the temporary file away, so the name is free again for a symlink to
    // victim.
    std::filesystem::create_symlink(state / "victim", temporary);
    ASSERT_TRUE(write_pidfile(state, RunningDaemon{2, "v", "e"}));
    EXPECT_EQ(read_text(state / "victim"), "keep");
    // The pid file ends up with owner read and write only.
    EXPECT_EQ(std::filesystem::status(state / "cinderwickd.pid").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Each text either parses to exactly record or is rejected. Key order and unknown members are
// ignored, a three-element array is read by position, and surrounding whitespace is allowed.
// Rejected are trailing text, bytes before the value, and pids that are negative, fractional,
// beyond uint32 or quoted. Also rejected are duplicate keys, missing or mistyped members, the
// wrong array length, an invalid byte inside a string and empty input.
TEST(PidFile, ParseTable) {
    const RunningDaemon record{7, "0.1.46", "e"};
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {R"({"pid":7,"version":"0.1.46","endpoint":"e"})", true},
        {R"({"endpoint":"e","version":"0.1.46","pid":7})", true},
        {R"({"pid":7,"extra":[1,{"x":null}],"version":"0.1.46","endpoint":"e"})", true},
        {R"([7,"0.1.46","e"])", true},
        {" \t\r\n{\"pid\":7,\"version\":\"0.1.46\",\"endpoint\":\"e\"}\n \t", true},
        {R"({"pid":7,"version":"0.1.46","endpoint":"e"}x)", false},
        {"\xef\xbb\xbf{\"pid\":7,\"version\":\"0.1.46\",\"endpoint\":\"e\"}", false},
        {R"({"pid":-7,"version":"0.1.46","endpoint":"e"})", false},
        {R"({"pid":7.0,"version":"0.1.46","endpoint":"e"})", false},
        {R"({"pid":4294967296,"version":"0.1.46","endpoint":"e"})", false},
        {R"({"pid":"7","version":"0.1.46","endpoint":"e"})", false},
        {R"({"pid":7,"pid":7,"version":"0.1.46","endpoint":"e"})", false},
        {R"({"pid":7,"version":"0.1.46"})", false},
        {R"({"pid":7,"version":1,"endpoint":"e"})", false},
        {R"([7,"0.1.46"])", false},
        {R"([7,"0.1.46","e","f"])", false},
        {"{\"pid\":7,\"version\":\"0.1.46\",\"endpoint\":\"\xff\"}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_pidfile(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text;
        if (parsed) {
            EXPECT_EQ(*parsed, record);
        }
    }
    // 4294967295 is the largest uint32 and is accepted, while 4294967296 above is not. Empty
    // version and endpoint strings are allowed.
    EXPECT_EQ(parse_pidfile(R"({"pid":4294967295,"version":"","endpoint":""})")->pid, 4294967295u);
}

TEST(PidFile, ADeadProcessReadsAsNoneAndTheFileStays) {
    TempDir temp;
    // The child has exited and been reaped by wait, so its pid no longer names a live process
    // unless it is reused.
    auto child = testing::start({"true"});
    ASSERT_TRUE(child.wait());
    ASSERT_TRUE(
        write_pidfile(temp.path(), RunningDaemon{static_cast<std::uint32_t>(child.pid()), "0.1.46", "e"}));
    // The dead pid reads as nullopt, and the read does not delete the file.
    EXPECT_EQ(read_pidfile(temp.path()), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "cinderwickd.pid"));
    // A directory with no pid file also reads as nullopt rather than failing.
    EXPECT_EQ(read_pidfile(temp.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace cw::supervisor
