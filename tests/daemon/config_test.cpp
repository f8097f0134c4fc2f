/*
 * Checks reading, validating and printing of the daemon's TOML configuration.
 * DaemonConfig::deserialize reports type, range and missing-field errors, with line, column and
 * key when it has a position. validate then checks values in a fixed order and clamps limits only
 * after every check has passed. load_config_file reads a file, deserializes and validates it, and
 * names the path when reading fails. to_toml prints each string in a TOML form that reads back
 * unchanged, and several tests feed its output back into deserialize to compare.
 */
#include "daemon/host/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace cw::daemon {
namespace {

// The smallest accepted document: the two required tables, each with its one required key. Every
// other field takes its built-in value.
constexpr std::string_view kMinimal =
    "[daemon]\ndata_dir = \"/d\"\n[policy]\nprofile = \"developer_local\"\n";

// Returns the display text of the first parse or validation error, or "ok", so each case is a
// single string comparison.
std::string load_text(std::string_view text) {
    auto config = DaemonConfig::deserialize(text);
    if (!config) return config.error().display();
    if (auto valid = config->validate(); !valid) return valid.error().display();
    return "ok";
}

std::string with_minimal(std::string_view extra) {
    return std::string(kMinimal) + std::string(extra);
}

TEST(ConfigRead, ErrorsAndAcceptedForms) {
    // Each column points at the first character of the value: after "daemon = " (9 characters) the
    // value starts at column 10. Errors for missing fields have no position and name only the
    // table.
    const std::pair<std::string, std::string> cases[] = {
        {"", "config TOML parse error: missing field `daemon`"},
        {"[other]\nx = 1\n", "config TOML parse error: missing field `daemon`"},
        {"[daemon]\ndata_dir = \"/d\"\n", "config TOML parse error: missing field `policy`"},
        {"daemon = \"x\"\n[policy]\nprofile = \"developer_local\"\n",
         "config TOML parse error: line 1, column 10, key `daemon`: invalid type: string \"x\", expected "
         "struct "
         "DaemonSection"},
        {"daemon = 5\n",
         "config TOML parse error: line 1, column 10, key `daemon`: invalid type: integer `5`, "
         "expected struct DaemonSection"},
        {"[daemon]\n[policy]\nprofile = \"developer_local\"\n",
         "config TOML parse error: table `daemon`: missing field `data_dir`"},
        {"[daemon]\ndata_dir = \"/d\"\n[policy]\n",
         "config TOML parse error: table `policy`: missing field `profile`"},
        {"[daemon]\ndata_dir = 7\n",
         "config TOML parse error: line 2, column 12, key `daemon.data_dir`: invalid type: "
         "integer `7`, expected path string"},
        // Keys are visited in byte order: `audit` is met before the missing `daemon` is noticed.
        {"[audit]\nretention_days = -1\n",
         "config TOML parse error: line 2, column 18, key `audit.retention_days`: "
         "invalid value: integer `-1`, expected u32"},
        {with_minimal("[audit]\nretention_days = 4294967296\n"),
         "config TOML parse error: line 6, column 18, key `audit.retention_days`: invalid value: integer "
         "`4294967296`, expected u32"},
        {"[daemon]\ndata_dir = \"/d\"\nidle_ttl_secs = -1\n",
         "config TOML parse error: line 3, column 17, key `daemon.idle_ttl_secs`: invalid value: integer "
         "`-1`, "
         "expected u64"},
        {"[daemon]\ndata_dir = \"/d\"\nidle_ttl_secs = 1.5\n",
         "config TOML parse error: line 3, column 17, key `daemon.idle_ttl_secs`: invalid type: floating "
         "point "
         "`1.5`, expected u64"},
        {"[daemon]\ndata_dir = \"/d\"\nruntime_mode = \"ipc-server\"\n",
         "config TOML parse error: line 3, column 16, key `daemon.runtime_mode`: unknown variant "
         "`ipc-server`, "
         "expected one of `self_check`, `foreground_idle`, `ipc_server`"},
        {"[daemon]\ndata_dir = \"/d\"\nruntime_mode = 2\n",
         "config TOML parse error: line 3, column 16, key `daemon.runtime_mode`: wanted string or table"},
        {"[daemon]\ndata_dir = \"/d\"\n[policy]\nprofile = \"Repo_Only\"\n",
         "config TOML parse error: line 4, column 11, key `policy.profile`: unknown variant `Repo_Only`, "
         "expected one "
         "of `developer_local`, `repo_only`, `read_only_observer`, `admin_debug`"},
        {with_minimal("profile_version = 2\n"),
         "config TOML parse error: line 5, column 19, key `policy.profile_version`: invalid type: integer "
         "`2`, "
         "expected a string"},
        {with_minimal("[policy.paths]\nwrite_allow = 5\n"),
         "config TOML parse error: line 6, column 15, key `policy.paths.write_allow`: invalid type: integer "
         "`5`, "
         "expected a sequence"},
        {with_minimal("[policy.paths]\nwrite_allow = { x = 1 }\n"),
         "config TOML parse error: line 6, column 15, key `policy.paths.write_allow`: invalid type: map, "
         "expected a "
         "sequence"},
        {with_minimal("[policy.probes]\ndeny_kinds = [\"cmd\", 3]\n"),
         "config TOML parse error: line 6, column 22, key `policy.probes.deny_kinds`: invalid type: integer "
         "`3`, "
         "expected a string"},
        {with_minimal("paths = true\n"),
         "config TOML parse error: line 5, column 9, key `policy.paths`: invalid type: "
         "boolean `true`, expected struct PolicyPathsSection"},
        {with_minimal("commands = \"git\"\n"),
         "config TOML parse error: line 5, column 12, key `policy.commands`: invalid type: string \"git\", "
         "expected "
         "struct PolicyCommandsSection"},
        {"[daemon]\ndata_dir = \"/a\"\ndata_dir = \"/b\"\n",
         "config TOML parse error: line 3, column 12: duplicate key: cannot redefine existing string "
         "'data_dir'"},
        // Validation, in its fixed order; the first failure alone is reported.
        {"[daemon]\ndata_dir = \"\"\n[policy]\nprofile = \"developer_local\"\n[retention]\nmax_events = 0\n",
         "config validation error: daemon.data_dir must not be empty"},
        {"[daemon]\ndata_dir = \"/mnt/c/work\"\n[policy]\nprofile = \"developer_local\"\n",
         "config validation error: daemon.data_dir must not be under /mnt/c on WSL2 (9P unsafe)"},
        {"[daemon]\ndata_dir = \"/mnt/C/\"\n[policy]\nprofile = \"developer_local\"\n",
         "config validation error: daemon.data_dir must not be under /mnt/c on WSL2 (9P unsafe)"},
        {"[daemon]\ndata_dir = \"/mnt/c\"\n[policy]\nprofile = \"developer_local\"\n", "ok"},
        {"[daemon]\ndata_dir = \"/mnt/cd/x\"\n[policy]\nprofile = \"developer_local\"\n", "ok"},
        {with_minimal("[retention]\nmax_events = 0\n"),
         "config validation error: retention.max_events must be > 0"},
        {with_minimal("[retention]\nttl_seconds = 0\n"),
         "config validation error: retention.ttl_seconds must be > 0"},
        {with_minimal("[audit]\nretention_days = 0\n"),
         "config validation error: audit.retention_days must be > 0"},
        {with_minimal("[limits]\nfile_window_bytes = 0\n"),
         "config validation error: limits.file_window_bytes must be > 0"},
        {with_minimal("[limits]\nbucket_read_limit = 0\n"),
         "config validation error: limits.bucket_read_limit must be > 0"},
        {"[daemon]\ndata_dir = \"/d\"\n[policy]\nprofile = \"repo_only\"\n",
         "config validation error: policy.repo_root is required when profile = repo_only"},
        {"[daemon]\ndata_dir = \"/d\"\n[policy]\nprofile = \"repo_only\"\nrepo_root = \"\"\n",
         "config validation error: policy.repo_root is required when profile = repo_only"},
        {"[daemon]\ndata_dir = \"/d\"\n[policy]\nprofile = \"repo_only\"\nrepo_root = \"r\"\n", "ok"},
        // Unknown tables and keys of any type are skipped.
        {with_minimal("[extra]\nx = [1, 2]\n[retention]\nfuture = { a = 1 }\n"), "ok"},
        {"[daemon]\ndata_dir = \"/d\"\nunknown = 1979-05-27T07:32:00Z\n[policy]\nprofile = \"admin_debug\"\n",
         "ok"},
    };
    // Each failure prints the input document so the failing case can be told apart.
    for (const auto& [text, expected] : cases) EXPECT_EQ(load_text(text), expected) << text;
}

TEST(ConfigRead, MinimalFileTakesEveryBuiltInValue) {
    auto config = DaemonConfig::deserialize(kMinimal);
    ASSERT_TRUE(config.has_value());
    // An absent field takes exactly the value that defaults gives.
    EXPECT_EQ(*config, DaemonConfig::defaults("/d"));
}

TEST(ConfigRead, PolicyTablesAbsentEmptyAndInEveryForm) {
    // On a parse failure the lambda records the error and returns an empty section, so the
    // comparisons below still run.
    auto read = [](std::string_view extra) {
        auto config = DaemonConfig::deserialize(with_minimal(extra));
        EXPECT_TRUE(config.has_value()) << extra << (config ? "" : config.error().display());
        return config ? config->policy : PolicySection{};
    };
    const PolicySection none = read("");
    // Without policy sub-tables, all three optional sections stay empty rather than defaulted.
    EXPECT_FALSE(none.commands || none.paths || none.probes);

    // An empty table header gives a section that is present but holds default values.
    EXPECT_EQ(read("[policy.commands]\n").commands, PolicyCommandsSection{});
    // Fields are in the order read_allow, write_allow, watch_allow, deny_extra, so "a" fills the
    // fourth.
    EXPECT_EQ(read("[policy.paths]\ndeny_extra = [\"a\"]\n").paths, (PolicyPathsSection{{}, {}, {}, {"a"}}));
    // An inline table works the same as a table header, and duplicates in a list are kept.
    EXPECT_EQ(read("paths = { read_allow = [\"x\", \"x\"] }\n").paths,
              (PolicyPathsSection{{"x", "x"}, {}, {}, {}}));
    EXPECT_EQ(read("paths.watch_allow = [\"\"]\n").paths, (PolicyPathsSection{{}, {}, {""}, {}}));
    // An array stands for the section's fields in order: the first inner list fills the only
    // field, and the surplus list is dropped.
    EXPECT_EQ(read("commands = [[\"git\"], [\"extra\"]]\n").commands, PolicyCommandsSection{{"git"}});
    EXPECT_EQ(read("probes = [[\"a\"]]\n").probes, (PolicyProbesSection{{"a"}, {}}));
    // allow_kind is not a field and is skipped; allow_kinds keeps even an empty string.
    EXPECT_EQ(read("[policy.probes]\nallow_kind = [\"x\"]\nallow_kinds = [\"anything\", \"\"]\n").probes,
              (PolicyProbesSection{{"anything", ""}, {}}));
}

// 70000 and 10001 pass validation, then are clamped to 65536 and 10000.
TEST(ConfigValidate, ClampsOnlyAfterEveryCheckPassed) {
    auto config = DaemonConfig::deserialize(
        with_minimal("[limits]\nfile_window_bytes = 70000\nbucket_read_limit = 10001\n"));
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(config->validate().has_value());
    EXPECT_EQ(config->limits.file_window_bytes, 65536u);
    EXPECT_EQ(config->limits.bucket_read_limit, 10000u);

    // max_events = 0 fails validation, so the clamp never runs and the window keeps 70000 as read.
    auto failing = DaemonConfig::deserialize(
        with_minimal("[limits]\nfile_window_bytes = 70000\n[retention]\nmax_events = 0\n"));
    ASSERT_TRUE(failing.has_value());
    EXPECT_FALSE(failing->validate().has_value());
    EXPECT_EQ(failing->limits.file_window_bytes, 70000u);
}

// Each test gets its own temporary directory, which TearDown removes with everything in it.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "cw-config-XXXXXX").string();
        // mkdtemp creates the directory and rewrites the XXXXXX in place, so pattern then holds
        // the real path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Every call overwrites the same file name and returns its path.
    std::string write(std::string_view bytes) {
        const std::string path = (dir_ / "cinderwickd.toml").string();
        // Binary mode writes the bytes exactly as given, including the invalid \xff.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, ReadFailuresNameThePathUnchanged) {
    const std::string missing = (dir_ / "nope.toml").string();
    auto absent = load_config_file(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().display(),
              "config IO error at '" + missing + "': No such file or directory (os error 2)");

    // A \xff byte inside a string makes the file invalid UTF-8, which is reported as a read error,
    // not a parse error.
    auto not_utf8 = load_config_file(write("[daemon]\ndata_dir = \"\xff\"\n"));
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().kind, ConfigLoadError::Kind::Read);
    EXPECT_NE(not_utf8.error().display().find("stream did not contain valid UTF-8"), std::string::npos);

    auto good = load_config_file(write(with_minimal("[limits]\nbucket_read_limit = 50000\n")));
    ASSERT_TRUE(good.has_value());
    // load_config_file validates, so the value 50000 comes back clamped to 10000.
    EXPECT_EQ(good->limits.bucket_read_limit, 10000u);
}

TEST(ConfigPrint, DefaultDocument) {
    // Unset optional fields such as socket_path, repo_root and the policy sub-tables are left out.
    // A blank line separates each table.
    EXPECT_EQ(DaemonConfig::defaults("/home/u/.local/state/cinderwickd/state").to_toml(),
              "[daemon]\n"
              "data_dir = \"/home/u/.local/state/cinderwickd/state\"\n"
              "runtime_mode = \"self_check\"\n"
              "idle_ttl_secs = 1800\n"
              "\n"
              "[policy]\n"
              "profile = \"developer_local\"\n"
              "profile_version = \"1\"\n"
              "\n"
              "[retention]\n"
              "max_events = 100000\n"
              "ttl_seconds = 86400\n"
              "\n"
              "[audit]\n"
              "retention_days = 30\n"
              "\n"
              "[limits]\n"
              "file_window_bytes = 65536\n"
              "bucket_read_limit = 200\n");
}

TEST(ConfigPrint, StringForms) {
    // Each value must read back unchanged. Literal forms in single or triple quotes are used where
    // they can hold the text raw. Otherwise basic strings escape what needs it: control bytes, DEL
    // and \r are always escaped. Multi-line forms start with a newline, which TOML drops after the
    // opening quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"a\tb", "\"a\\tb\""},
        {R"(C:\Users\me)", R"('C:\Users\me')"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\t\"b\"", "'a\t\"b\"'"},
        {R"(it's C:\x)", R"('''it's C:\x''')"},
        {"l1\nl2 \"q\"", "\"\"\"\nl1\nl2 \"q\"\"\"\""},
        {"r1\r\nr2", "\"\"\"\nr1\\r\nr2\"\"\""},
        {"x\x01y", "\"x\\u0001y\""},
        {"del\x7f", "\"del\\u007F\""},
        {"q\"\"\"\"'''\\", "\"q\\\"\\\"\\\"\\\"'''\\\\\""},
        {"multi\n\\ and '''", "\"\"\"\nmulti\n\\\\ and '''\"\"\""},
        {"both ' \" \\", "'''both ' \" \\'''"},
        {"\"\"\"\"\n'''", "\"\"\"\n\"\"\\\"\"\n'''\"\"\""},
    };
    for (const auto& [text, expected] : cases) {
        DaemonConfig config = DaemonConfig::defaults(text);
        const std::string document = config.to_toml();
        // Cutting at the next key isolates the data_dir value, which for multi-line forms spans
        // several lines.
        const std::string line = document.substr(0, document.find("\nruntime_mode"));
        EXPECT_EQ(line, "[daemon]\ndata_dir = " + expected) << text;
        auto back = DaemonConfig::deserialize(document);
        ASSERT_TRUE(back.has_value()) << document;
        // The printed form must parse back to the original bytes, not just be accepted.
        EXPECT_EQ(back->daemon.data_dir, text) << document;
    }
}

TEST(ConfigPrint, EveryFieldReadsBackTheSame) {
    DaemonConfig config = DaemonConfig::defaults("/data");
    config.daemon.socket_path = "/run/sock";
    config.daemon.runtime_mode = RuntimeMode::IpcServer;
    // The u64 maximum prints in full, even though it cannot be read back.
    config.daemon.idle_ttl_secs = 18446744073709551615ull;
    config.policy.profile = PolicyProfile::RepoOnly;
    config.policy.profile_version = "v2";
    config.policy.repo_root = "/repo";
    config.policy.commands = PolicyCommandsSection{{"git", "make"}};
    // An empty but present paths section still prints its table with four empty lists.
    config.policy.paths = PolicyPathsSection{};
    config.policy.probes = PolicyProbesSection{{"a"}, {"b", ""}};
    config.retention = {7, 8};
    config.audit.retention_days = 4294967295u;
    // Values below the clamp bounds are kept, since to_toml prints them unchanged.
    config.limits = {1, 2};
    const std::string document = config.to_toml();
    EXPECT_NE(document.find("[daemon]\ndata_dir = \"/data\"\nsocket_path = \"/run/sock\"\n"),
              std::string::npos);
    EXPECT_NE(document.find(
                  "\n[policy.commands]\nallow_roots = [\"git\", \"make\"]\n\n[policy.paths]\nread_allow = "
                  "[]\nwrite_allow = []\nwatch_allow = []\ndeny_extra = []\n\n[policy.probes]\n"),
              std::string::npos);
    EXPECT_NE(document.find("idle_ttl_secs = 18446744073709551615\n"), std::string::npos);
    // No run of blank lines appears, even where empty or absent sections sit next to each other.
    EXPECT_EQ(document.find("\n\n\n"), std::string::npos);
    // A u64 above the signed range cannot come back through TOML; everything else does.
    config.daemon.idle_ttl_secs = 0;
    auto back = DaemonConfig::deserialize(config.to_toml());
    ASSERT_TRUE(back.has_value()) << config.to_toml();
    // Every field compares equal after the round trip once idle_ttl_secs is back in range.
    EXPECT_EQ(*back, config);
}

TEST(ConfigPrint, NonUtf8PathGivesTheCommentLine) {
    // A path that is not UTF-8 turns the whole output into a single comment line instead of a
    // document.
    EXPECT_EQ(DaemonConfig::defaults("/data/\xff").to_toml(),
              "# serialization error: path contains invalid UTF-8 characters\n");
}

}  // namespace
}  // namespace cw::daemon
