/*
 * Checks how the data root, state directory, endpoint and daemon log path are derived from
 * environment variables. It also covers session token validation, endpoint classification and
 * which session variables are passed to the daemon. The fixture unsets every variable the code
 * reads, and EnvGuard restores them afterwards. The table test runs SetUp again for each case and
 * captures stderr around each call. This shows that the malformed-session warning comes from the
 * state directory and the endpoint, but never from the data root.
 */
#include "supervisor/locations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support.h"

namespace cw::supervisor {
namespace {

using testing::EnvGuard;

// Every variable the location code reads. Each is unset before a case so the host environment
// cannot leak in.
const char* const kVariables[] = {"CW_DATA",       "LOCALAPPDATA", "XDG_STATE_HOME", "HOME",
                                  "CW_SOCKET",     "CW_SESSION",   "USERNAME",       "USER",
                                  "CW_WSL_DISTRO", "WSLENV"};

// The exact warning printed once per call when CW_SESSION is set but fails the token rules.
constexpr std::string_view kWarning =
    "cinderwick: ignoring malformed CW_SESSION (must be [A-Za-z0-9._-], 1..=64 chars); using per-user "
    "default\n";

/// Every variable the locations read starts unset; each case sets its own.
class LocationsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kVariables) env_.unset(name);
    }
    // Sets the case's variables on top of the cleared environment. A variable set to an empty
    // string is set, not unset.
    void apply(const std::map<std::string, std::string>& variables) {
        for (const auto& [name, value] : variables) env_.set(name, value);
    }
    EnvGuard env_;
};

// When warns is true, both the state directory call and the endpoint call must print the warning.
struct LocationCase {
    const char* label;
    std::map<std::string, std::string> env;
    std::string data_root;
    std::string state_dir;
    std::string endpoint;
    bool warns;
};

TEST_F(LocationsTest, EnvironmentTable) {
    // The endpoint expected when no socket or session applies, built from the user name.
    const std::string user_pipe = R"(\\.\pipe\cinderwick-alice)";
    // One byte over the 64-byte session limit.
    const std::string sixty_five(65, 'a');
    // The data root is CW_DATA as given when it is non-empty UTF-8. Otherwise it is LOCALAPPDATA
    // (even empty) plus a fixed two-part suffix, then an absolute XDG_STATE_HOME, then
    // HOME/.local/state. A valid session adds a directory under the root and names the pipe.
    // CW_SOCKET overrides the endpoint and suppresses the warning. The user part comes from
    // USERNAME if it is valid UTF-8, else USER, else "default".
    const LocationCase cases[] = {
        {"data verbatim", {{"CW_DATA", "/d"}, {"USER", "alice"}}, "/d", "/d", user_pipe, false},
        {"relative data", {{"CW_DATA", "rel/x"}, {"USER", "alice"}}, "rel/x", "rel/x", user_pipe, false},
        {"empty data falls to LOCALAPPDATA",
         {{"CW_DATA", ""}, {"LOCALAPPDATA", "/l"}, {"USER", "alice"}},
         "/l/cinderwickd/state",
         "/l/cinderwickd/state",
         user_pipe,
         false},
        {"data not UTF-8 counts as unset",
         {{"CW_DATA", "/d\xff"}, {"LOCALAPPDATA", "/l"}, {"USER", "alice"}},
         "/l/cinderwickd/state",
         "/l/cinderwickd/state",
         user_pipe,
         false},
        {"empty LOCALAPPDATA is relative",
         {{"LOCALAPPDATA", ""}, {"USER", "alice"}},
         "cinderwickd/state",
         "cinderwickd/state",
         user_pipe,
         false},
        {"XDG state home",
         {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}, {"USER", "alice"}},
         "/x/cinderwickd/state",
         "/x/cinderwickd/state",
         user_pipe,
         false},
        {"relative XDG state home is ignored",
         {{"XDG_STATE_HOME", "x"}, {"HOME", "/h"}, {"USER", "alice"}},
         "/h/.local/state/cinderwickd/state",
         "/h/.local/state/cinderwickd/state",
         user_pipe,
         false},
        {"session",
         {{"CW_DATA", "/d"}, {"CW_SESSION", "a.1"}, {"USER", "alice"}},
         "/d",
         "/d/a.1",
         R"(\\.\pipe\cinderwick-a.1)",
         false},
        {"session default in capitals",
         {{"CW_DATA", "/d"}, {"CW_SESSION", "DEFAULT"}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         true},
        {"session with a slash",
         {{"CW_DATA", "/d"}, {"CW_SESSION", "a/b"}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         true},
        {"session of two dots",
         {{"CW_DATA", "/d"}, {"CW_SESSION", ".."}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         true},
        {"session not ASCII",
         {{"CW_DATA", "/d"}, {"CW_SESSION", "caf\xc3\xa9"}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         true},
        {"session of 65 bytes",
         {{"CW_DATA", "/d"}, {"CW_SESSION", sixty_five}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         true},
        {"empty session",
         {{"CW_DATA", "/d"}, {"CW_SESSION", ""}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         false},
        {"explicit socket wins over a session",
         {{"CW_DATA", "/d"}, {"CW_SOCKET", "/run/s.sock"}, {"CW_SESSION", "a.1"}},
         "/d",
         "/d",
         "/run/s.sock",
         false},
        {"explicit socket silences a malformed session",
         {{"CW_DATA", "/d"}, {"CW_SOCKET", "/run/s.sock"}, {"CW_SESSION", "a/b"}},
         "/d",
         "/d",
         "/run/s.sock",
         false},
        {"USERNAME before USER",
         {{"CW_DATA", "/d"}, {"USERNAME", "bob"}, {"USER", "alice"}},
         "/d",
         "/d",
         R"(\\.\pipe\cinderwick-bob)",
         false},
        {"empty USERNAME gives the bare prefix",
         {{"CW_DATA", "/d"}, {"USERNAME", ""}, {"USER", "alice"}},
         "/d",
         "/d",
         R"(\\.\pipe\cinderwick-)",
         false},
        {"USERNAME not UTF-8 falls to USER",
         {{"CW_DATA", "/d"}, {"USERNAME", "\xff"}, {"USER", "alice"}},
         "/d",
         "/d",
         user_pipe,
         false},
        {"no user at all", {{"CW_DATA", "/d"}}, "/d", "/d", R"(\\.\pipe\cinderwick-default)", false},
    };
    for (const LocationCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's variables before this case applies its own.
        SetUp();
        apply(c.env);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(default_data_root(), c.data_root);
        // Computing the data root never warns, even for a malformed session.
        const std::string data_root_stderr = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(data_root_stderr, "");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(default_state_dir(), c.state_dir);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warns ? std::string(kWarning) : "");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(default_endpoint(), c.endpoint);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warns ? std::string(kWarning) : "");
        ::testing::internal::CaptureStderr();
        // The log path is always logs/ plus a fixed file name under the expected state directory.
        // Its stderr is captured only to discard it.
        EXPECT_EQ(daemon_log_path(), std::filesystem::path(c.state_dir) / "logs" / "cinderwickd.log");
        ::testing::internal::GetCapturedStderr();
    }
}

// With HOME unset, the root comes from the password database. Only its shape is checked, since
// that home varies by machine.
TEST_F(LocationsTest, WithoutAnyDataVariableTheRootIsUnderHome) {
    env_.set("HOME", "/home/u");
    EXPECT_EQ(default_data_root(), "/home/u/.local/state/cinderwickd/state");
    env_.unset("HOME");
    // The password database's home, whatever it is, still ends in the same two components.
    const std::filesystem::path root = default_data_root();
    EXPECT_TRUE(root.is_absolute()) << root;
    EXPECT_EQ(root.filename(), "state");
    EXPECT_EQ(root.parent_path().filename(), "cinderwickd");
}

// A valid token is 1 to 64 characters from [A-Za-z0-9._-], is not "default" in any capitalisation,
// and does not consist only of dots, dashes and underscores.
TEST(SessionToken, Rules) {
    const struct {
        std::string token;
        bool valid;
    } cases[] = {
        {"a", true},
        {"a.1", true},
        {"A-b_c", true},
        {std::string(64, 'z'), true},
        {"Default1", true},
        {"", false},
        {"default", false},
        {"DeFaUlT", false},
        {"...", false},
        {"-_.", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"caf\xc3\xa9", false},
        {std::string(65, 'z'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_session_token(c.token), c.valid) << c.token;
}

// A pipe needs the lowercase prefix with its trailing backslash. Anything else, including the
// uppercase form or a prefix with no backslash, is a Unix socket path.
TEST(EndpointKindTest, Classification) {
    EXPECT_EQ(endpoint_kind(R"(\\.\pipe\)"), EndpointKind::windows_pipe(R"(\\.\pipe\)"));
    EXPECT_EQ(endpoint_kind(R"(\\.\pipe\cinderwick-a)"),
              EndpointKind::windows_pipe(R"(\\.\pipe\cinderwick-a)"));
    EXPECT_EQ(endpoint_kind(R"(\\.\PIPE\cinderwick-a)").kind, EndpointKind::Kind::UnixSocket);
    EXPECT_EQ(endpoint_kind(R"(\\.\pipe)").kind, EndpointKind::Kind::UnixSocket);
    EXPECT_EQ(endpoint_kind("/run/user/1/x.sock"), EndpointKind::unix_socket("/run/user/1/x.sock"));

    // A pipe name carries its lossy rendering; a path keeps its bytes and only displays lossily.
    const EndpointKind pipe = endpoint_kind("\\\\.\\pipe\\a\xff");
    // The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD, inside the pipe name itself.
    EXPECT_EQ(pipe, EndpointKind::windows_pipe("\\\\.\\pipe\\a\xef\xbf\xbd"));
    const EndpointKind path = endpoint_kind("/tmp/a\xff.sock");
    // A path keeps its raw bytes for connecting and replaces them only in display_text.
    EXPECT_EQ(path.endpoint_text(), "/tmp/a\xff.sock");
    EXPECT_EQ(path.display_text(), "/tmp/a\xef\xbf\xbd.sock");
}

TEST_F(LocationsTest, SessionEnvironment) {
    // With nothing set, nothing is passed on.
    EXPECT_TRUE(session_env().empty());

    env_.set("CW_SESSION", "");
    env_.set("CW_WSL_DISTRO", "");
    // An empty CW_SESSION is dropped, while CW_WSL_DISTRO is passed even when empty.
    EXPECT_EQ(session_env(), (std::map<std::string, std::string>{{"CW_WSL_DISTRO", ""}}));

    // The token rules do not apply here: any non-empty session is passed on.
    env_.set("CW_SESSION", "not/a/token");
    env_.set("CW_WSL_DISTRO", "Ubuntu");
    env_.set("WSLENV", "OTHER/p");
    // CW_SESSION itself is not in the map. Only the WSLENV value that names it is added, in place
    // of the starter's own WSLENV.
    EXPECT_EQ(session_env(),
              (std::map<std::string, std::string>{{"CW_WSL_DISTRO", "Ubuntu"}, {"WSLENV", "CW_SESSION/u"}}));

    constexpr std::string_view names[] = {"USER", "CW_WSL_DISTRO", "CW_SESSION"};
    env_.set("CW_WSL_DISTRO", "");
    // Lists the named variables that are set, in the order asked, counting empty as set. USER is
    // unset here, so it is skipped.
    EXPECT_EQ(present_env_vars(names), (std::vector<std::pair<std::string, std::string>>{
                                           {"CW_WSL_DISTRO", ""}, {"CW_SESSION", "not/a/token"}}));
}

}  // namespace
}  // namespace cw::supervisor
