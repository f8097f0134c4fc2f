/*
 * Tests for the daemon's policy routing. They cover how program names and path prefixes are read
 * from text, which paths count as sensitive, and which verdict router::decide returns for each
 * profile and request kind. PolicyFixture builds a temporary repository whose sibling shares its
 * name prefix and which holds a link that leads out of it; ProgramsFixture adds programs reached
 * through symbolic and hard links. Further tests check command::command_programs, which lists the
 * programs a command line runs through wrappers such as env, nice and timeout, and a table test
 * compares that reading with what the installed wrappers really run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "daemon/services/command_programs.h"
#include "daemon/services/path_text.h"
#include "daemon/services/policy_router.h"

namespace cw::daemon {
namespace {

namespace fs = std::filesystem;
using D = Decision;
using K = PolicyKind;

/// A repository root R with one file, a sibling "R2" and a link inside R that leaves it.
struct PolicyFixture : ::testing::Test {
    // Canonical form of the mkdtemp directory, so that reason texts built from root match paths
    // that from_config and the router resolve through any link in the temporary directory's own
    // path.
    fs::path base;
    // The configured repository root, base/repo; the sibling base/repo2 shares its text prefix, so
    // containment must be judged by whole components.
    fs::path root;
    void SetUp() override {
        // mkdtemp rewrites the six trailing X characters in place, so the array must be writable
        // and afterwards holds the created directory's name.
        char pattern[] = "/tmp/cw-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Dereferencing assumes canonicalize succeeded, which it should for a directory just
        // created.
        base = *canonicalize(pattern);
        root = base / "repo";
        fs::create_directories(root / "src");
        fs::create_directories(base / "repo2");
        std::ofstream(root / "src" / "main.cpp") << "int main() {}\n";
        // A link inside root that resolves to repo2: a path below root/escape is inside root by
        // its text but outside it once resolved, which the RepoOnly WatchPath case expects to be
        // denied.
        fs::create_directory_symlink(base / "repo2", root / "escape");
    }
    // std::filesystem::remove_all removes the escape link itself rather than following it, so
    // repo2 is removed only because it also lies under base.
    void TearDown() override { fs::remove_all(base); }

    // with_root false leaves the policy with no repository root, which the fail-safe and
    // sensitive-path tests use; allow left as nullopt means no allow list.
    RouterPolicy policy(PolicyProfile profile, bool with_root = true,
                        std::optional<std::vector<std::string>> allow = std::nullopt) const {
        return RouterPolicy::from_config(profile, with_root ? std::optional(root) : std::nullopt, allow);
    }
};

// program_name returns the last component of argv[0] with trailing slashes and "." components
// dropped, for example "tools/make/" gives "make"; when the last component is ".." or there is no
// plain name, the whole text comes back unchanged, and an empty argv gives "".
TEST(PathText, ProgramNameAndComponents) {
    struct Case {
        std::vector<std::string> argv;
        std::string name;
    };
    const Case cases[] = {
        {{}, ""},
        {{"git"}, "git"},
        {{"/usr/bin/sudo", "-i"}, "sudo"},
        {{"tools/make/"}, "make"},
        {{"./bin/./cargo"}, "cargo"},
        {{"/usr/bin/.."}, "/usr/bin/.."},
        {{"/"}, "/"},
        {{"."}, "."},
        {{""}, ""},
        {{"C:\\tools\\git.exe"}, "C:\\tools\\git.exe"},  // '\' is an ordinary byte here
        {{"/opt/\xff\xfe"}, "/opt/\xff\xfe"},            // a name that is not UTF-8
    };
    // The failure label prints argv[0], guarded because one case has an empty argv.
    for (const auto& c : cases) EXPECT_EQ(program_name(c.argv), c.name) << (c.argv.empty() ? "" : c.argv[0]);

    // path_starts_with compares whole components: a path starts with itself, a prefix ending in
    // '/' still matches, "/repo2" is not under "/repo", and a relative path is never under an
    // absolute one.
    EXPECT_TRUE(path_starts_with("/repo", "/repo"));
    EXPECT_TRUE(path_starts_with("/repo/a/b", "/repo/"));
    EXPECT_FALSE(path_starts_with("/repo2", "/repo"));
    EXPECT_FALSE(path_starts_with("repo/a", "/repo"));
}

// Every entry of kSensitivePathSuffixes must match at the end of a longer path, in the same path
// spelled with backslashes, and when the path is nothing but the suffix itself.
TEST(PolicyRouter, SensitiveSuffixes) {
    for (const auto suffix : kSensitivePathSuffixes) {
        std::string path = "/home/u/project/" + std::string(suffix);
        EXPECT_TRUE(router::is_sensitive_path(path)) << path;
        std::string folded = path;
        // Unlike program_name, is_sensitive_path is expected to treat '\' as a separator, so the
        // backslash spelling must match as well.
        std::replace(folded.begin(), folded.end(), '/', '\\');
        EXPECT_TRUE(router::is_sensitive_path(folded)) << folded;
        EXPECT_TRUE(router::is_sensitive_path(std::string(suffix))) << "the whole text is a suffix";
    }
    // Negative cases: a key file outside the directory the suffixes name, a file with an extra
    // extension, and a directory name that differs only in letter case.
    EXPECT_FALSE(router::is_sensitive_path("/home/u/id_rsa"));
    EXPECT_FALSE(router::is_sensitive_path("/home/u/.ssh/id_rsa.pub"));
    EXPECT_FALSE(router::is_sensitive_path("/home/u/.AWS/credentials"));  // bytes, no case folding
    // The replaced byte lies in the directory part, outside the suffix, so the path still matches
    // after conversion.
    EXPECT_TRUE(router::is_sensitive_path("/home/\xff/.netrc"));          // invalid bytes become U+FFFD
}

// The closed deny set applies under all four profiles; argv[0] carries a directory, so the match
// must be made on the program name, and the reason names that program.
TEST_F(PolicyFixture, ClosedDenySetUnderEveryProfile) {
    const fs::path cwd = root;
    for (auto profile : {PolicyProfile::DeveloperLocal, PolicyProfile::RepoOnly,
                         PolicyProfile::ReadOnlyObserver, PolicyProfile::AdminDebug}) {
        for (const auto program : kClosedDenySet) {
            const std::vector<std::string> argv = {"/usr/bin/" + std::string(program), "x"};
            const auto v = router::decide(policy(profile), PolicyRequest::command(argv, cwd));
            EXPECT_EQ(v.decision, D::Deny);
            EXPECT_EQ(v.reason, "command '" + std::string(program) +
                                    "' is in the closed deny set (sudo/doas/su/pkexec/kexec)");
        }
        // A name that begins with a denied name but differs from it must not be caught by the
        // closed deny set, whatever verdict it then gets.
        const std::vector<std::string> near = {"sudoedit"};
        const auto v = router::decide(policy(profile), PolicyRequest::command(near, cwd));
        EXPECT_EQ(v.reason.find("closed deny set"), std::string::npos) << v.reason;
    }
    // The self-check's probe: sudo rm -rf must be denied.
    const std::vector<std::string> argv = {"sudo", "rm", "-rf"};
    // AdminDebug allows commands anywhere in the matrix below, yet a denied program still loses
    // under it.
    EXPECT_EQ(router::decide(policy(PolicyProfile::AdminDebug), PolicyRequest::command(argv, cwd)).decision,
              D::Deny);
}

// One table covers every profile: DeveloperLocal allows everything, with audit only for registry
// activation; RepoOnly denies paths outside the root, including through the escape link and a
// "missing/.." step; ReadOnlyObserver denies command and registry kinds but allows reads anywhere;
// AdminDebug allows commands anywhere but denies registry changes.
TEST_F(PolicyFixture, ProfileMatrix) {
    const std::vector<std::string> git = {"git", "status"};
    const fs::path file = root / "src" / "main.cpp";
    // The request borrows its path: each case owns it, and the request is built where it is used.
    struct Case {
        PolicyProfile profile;
        K kind;
        fs::path path;
        D decision;
        std::string reason;
    };
    // Chooses the request constructor for the case's kind: Command uses the case's path as the
    // working directory of git status, and kinds that take no path use of_kind. Every branch
    // returns a PolicyRequest, as the lambda's deduced return type requires.
    const auto request_of = [&](const Case& c) {
        switch (c.kind) {
            case K::Command:
                return PolicyRequest::command(git, c.path);
            case K::ReadPath:
                return PolicyRequest::read_path(c.path);
            case K::WatchPath:
                return PolicyRequest::watch_path(c.path);
            default:
                return PolicyRequest::of_kind(c.kind);
        }
    };
    // A path that does not exist yet, such as root/new/later.txt, is still allowed under RepoOnly,
    // because its existing part lies inside the root.
    const std::vector<Case> cases = {
        {PolicyProfile::DeveloperLocal, K::Command, "/", D::Allow, "DeveloperLocal allows the action"},
        {PolicyProfile::DeveloperLocal, K::ReadPath, file, D::Allow, "DeveloperLocal allows the action"},
        {PolicyProfile::DeveloperLocal, K::WatchPath, "/etc/hosts", D::Allow,
         "DeveloperLocal allows the action"},
        {PolicyProfile::DeveloperLocal, K::CommandControl, {}, D::Allow, "DeveloperLocal allows the action"},
        {PolicyProfile::DeveloperLocal,
         K::RegistryMutation,
         {},
         D::Allow,
         "DeveloperLocal allows the action"},
        {PolicyProfile::DeveloperLocal,
         K::RegistryActivate,
         {},
         D::AllowWithAudit,
         "registry activate requires audit emission"},

        {PolicyProfile::RepoOnly, K::Command, root, D::Allow, "RepoOnly allows the action"},
        {PolicyProfile::RepoOnly, K::Command, base, D::Deny,
         "repo_only confines to $REPO_ROOT '" + root.string() + "'; '" + base.string() + "' is outside it"},
        {PolicyProfile::RepoOnly, K::ReadPath, file, D::Allow, "RepoOnly allows the action"},
        {PolicyProfile::RepoOnly, K::ReadPath, root / "new" / "later.txt", D::Allow,
         "RepoOnly allows the action"},
        {PolicyProfile::RepoOnly, K::ReadPath, base / "repo2" / "x", D::Deny,
         "repo_only confines to $REPO_ROOT '" + root.string() + "'; '" + (base / "repo2" / "x").string() +
             "' is outside it"},
        {PolicyProfile::RepoOnly, K::WatchPath, root / "escape" / "x", D::Deny,
         "repo_only confines to $REPO_ROOT '" + root.string() + "'; '" + (root / "escape" / "x").string() +
             "' is outside it"},
        // A missing directory followed by ".." cannot be judged by its names: denied.
        {PolicyProfile::RepoOnly, K::ReadPath, root.string() + "/missing/../../repo2/x", D::Deny,
         "repo_only confines to $REPO_ROOT '" + root.string() + "'; '" + root.string() +
             "/missing/../../repo2/x' is outside it"},
        {PolicyProfile::RepoOnly, K::ReadBucket, {}, D::Allow, "RepoOnly allows the action"},
        {PolicyProfile::RepoOnly,
         K::RegistryActivate,
         {},
         D::AllowWithAudit,
         "registry activate requires audit emission"},

        {PolicyProfile::ReadOnlyObserver, K::Command, root, D::Deny,
         "read_only_observer denies command_* and registry_* mutations"},
        {PolicyProfile::ReadOnlyObserver,
         K::CommandSignal,
         {},
         D::Deny,
         "read_only_observer denies command_* and registry_* mutations"},
        {PolicyProfile::ReadOnlyObserver,
         K::RegistryMutation,
         {},
         D::Deny,
         "read_only_observer denies command_* and registry_* mutations"},
        {PolicyProfile::ReadOnlyObserver,
         K::RegistryActivate,
         {},
         D::Deny,
         "read_only_observer denies command_* and registry_* mutations"},
        {PolicyProfile::ReadOnlyObserver, K::ReadPath, "/etc/hosts", D::Allow, "read-only operation allowed"},
        {PolicyProfile::ReadOnlyObserver, K::ReadAudit, {}, D::Allow, "read-only operation allowed"},

        {PolicyProfile::AdminDebug, K::Command, "/", D::Allow, "admin_debug allowed"},
        {PolicyProfile::AdminDebug, K::WatchPath, "/var/log/syslog", D::Allow, "admin_debug allowed"},
        {PolicyProfile::AdminDebug,
         K::RegistryMutation,
         {},
         D::Deny,
         "admin_debug is inspect-only; registry mutations denied"},
        {PolicyProfile::AdminDebug,
         K::RegistryActivate,
         {},
         D::Deny,
         "admin_debug is inspect-only; registry mutations denied"},
        {PolicyProfile::AdminDebug, K::ReadRuntime, {}, D::Allow, "admin_debug allowed"},
    };
    // The index i is printed on failure because the cases have no names.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The whole verdict is compared, so the reason text must match byte for byte as well as
        // the decision.
        EXPECT_EQ(router::decide(policy(c.profile), request_of(c)), (PolicyVerdict{c.reason, c.decision}))
            << "case " << i;
    }
}

// The secret file is never created and the policy has no root: a RepoOnly policy without a root
// would otherwise give the fail-safe reason, so the expected reason shows that the
// sensitive-suffix check comes first, and that it works on the path text alone.
TEST_F(PolicyFixture, SensitivePathDeniedBeforeProfileRules) {
    const fs::path secret = root / ".aws" / "credentials";
    for (auto profile : {PolicyProfile::DeveloperLocal, PolicyProfile::RepoOnly,
                         PolicyProfile::ReadOnlyObserver, PolicyProfile::AdminDebug}) {
        for (auto request : {PolicyRequest::read_path(secret), PolicyRequest::watch_path(secret)}) {
            const auto v = router::decide(policy(profile, false), request);
            EXPECT_EQ(v, (PolicyVerdict{"path '" + secret.string() +
                                            "' matches a default-deny sensitive suffix (SECURITY.md §5)",
                                        D::Deny}));
        }
    }
}

// RepoOnly without a configured root denies every request that carries a path, since none can be
// shown to lie inside the repository.
TEST_F(PolicyFixture, RepoOnlyWithoutRootFailsSafe) {
    const auto p = policy(PolicyProfile::RepoOnly, false);
    const std::vector<std::string> git = {"git"};
    EXPECT_EQ(router::decide(p, PolicyRequest::command(git, root)),
              (PolicyVerdict{"repo_only has no configured $REPO_ROOT; '" + root.string() +
                                 "' cannot be confirmed inside the repo (fail-safe deny)",
                             D::Deny}));
    // Even a path inside the would-be root is denied once no root is configured.
    EXPECT_EQ(router::decide(p, PolicyRequest::read_path(root / "src")).decision, D::Deny);
    // Kinds that carry no path are not confined by RepoOnly, so they stay allowed without a root;
    // RegistryActivate is absent from the list because it yields AllowWithAudit rather than Allow.
    for (auto kind : {K::CommandControl, K::CommandSignal, K::ReadBucket, K::RegistryMutation,
                      K::ReadRegistry, K::ReadRuntime, K::ReadAudit}) {
        EXPECT_EQ(router::decide(p, PolicyRequest::of_kind(kind)).decision, D::Allow);
    }
}

TEST_F(PolicyFixture, AllowList) {
    const fs::path cwd = root;
    const std::vector<std::string> git = {"/usr/bin/git", "log"};
    const std::vector<std::string> cargo = {"cargo", "build"};
    const std::vector<std::string> empty;
    // An empty list is no list.
    const auto open = policy(PolicyProfile::DeveloperLocal, true, std::vector<std::string>{});
    EXPECT_FALSE(open.command_allow_list);
    EXPECT_EQ(router::decide(open, PolicyRequest::command(cargo, cwd)).decision, D::Allow);

    const auto only_git = policy(PolicyProfile::DeveloperLocal, true, std::vector<std::string>{"git"});
    // The entry "git" matches "/usr/bin/git" because the list is checked against the program name,
    // not the full argv[0].
    EXPECT_EQ(router::decide(only_git, PolicyRequest::command(git, cwd)).decision, D::Allow);
    EXPECT_EQ(
        router::decide(only_git, PolicyRequest::command(cargo, cwd)),
        (PolicyVerdict{"command 'cargo' is not in the DeveloperLocal allow-list (no_allow_rule)", D::Deny}));
    // An empty argv has the program name "", which is in no list, so the reason quotes ''.
    EXPECT_EQ(router::decide(only_git, PolicyRequest::command(empty, cwd)).reason,
              "command '' is not in the DeveloperLocal allow-list (no_allow_rule)");
    // The reason names the active profile, here RepoOnly.
    const auto repo_git = policy(PolicyProfile::RepoOnly, true, std::vector<std::string>{"git"});
    EXPECT_EQ(router::decide(repo_git, PolicyRequest::command(cargo, cwd)).reason,
              "command 'cargo' is not in the RepoOnly allow-list (no_allow_rule)");
}

// from_config keeps a root it cannot resolve exactly as given, trailing slash included, but
// canonicalizes one it can: root/src/.. becomes root.
TEST_F(PolicyFixture, RootKeptAsConfiguredWhenItCannotBeResolved) {
    const auto p = RouterPolicy::from_config(PolicyProfile::RepoOnly, fs::path("/nonexistent/cw/root/"), {});
    EXPECT_EQ(p.repo_root, fs::path("/nonexistent/cw/root/"));
    const auto resolved = RouterPolicy::from_config(PolicyProfile::RepoOnly, root / "src" / "..", {});
    EXPECT_EQ(resolved.repo_root, root);
}

// The closed deny set checks every name in the facts, so su run through nice is denied even under
// AdminDebug, while the allow list checks only argv[0].
TEST_F(PolicyFixture, ProgramsAWrapperRunsAreJudgedLikeArgvZero) {
    const std::vector<std::string> argv = {"nice", "-n", "5", "su"};
    const CommandFacts programs = {{"nice", "su"}, {}, std::nullopt};
    for (auto profile : {PolicyProfile::DeveloperLocal, PolicyProfile::AdminDebug}) {
        // The facts are passed by address and stay in scope for as long as the request is used.
        const auto v = router::decide(policy(profile), PolicyRequest::command(argv, root, &programs));
        EXPECT_EQ(v, (PolicyVerdict{"command 'su' is in the closed deny set (sudo/doas/su/pkexec/kexec)",
                                    D::Deny}));
    }
    // The allow list still reads argv[0].
    const std::vector<std::string> plain = {"nice", "true"};
    const CommandFacts plain_programs = {{"nice", "true"}, {}, std::nullopt};
    EXPECT_EQ(router::decide(policy(PolicyProfile::DeveloperLocal, true, std::vector<std::string>{"nice"}),
                             PolicyRequest::command(plain, root, &plain_programs))
                  .decision,
              D::Allow);
}

/// A directory of programs: an executable named su (a stand-in), and links to it and to env under
/// other names.
struct ProgramsFixture : PolicyFixture {
    // The directory put first on PATH in the on_path cases, so bare names resolve here before the
    // system directories.
    fs::path bin;
    void SetUp() override {
        PolicyFixture::SetUp();
        bin = base / "bin";
        fs::create_directories(base / "real");
        // A script named su whose interpreter is /bin/true: only its name matters here, and
        // running it does nothing.
        std::ofstream(base / "real" / "su") << "#!/bin/true\n";
        fs::permissions(base / "real" / "su", fs::perms::owner_all);
        fs::create_directory(bin);
        // notsu links to real/su, so command_programs follows the link and adds "su"; wrap links
        // to env, so its arguments are read as env's; hardsu shares the file with no link to
        // follow, so only its own name shows.
        fs::create_symlink(base / "real" / "su", bin / "notsu");
        fs::create_symlink("/usr/bin/env", bin / "wrap");
        fs::create_hard_link(base / "real" / "su", bin / "hardsu");
    }
};

// command_programs lists argv[0]'s name, each link target's name, and then each program that a
// known wrapper runs, as the wrapper's own option parsing would find it.
TEST_F(ProgramsFixture, NamesOfTheProgramsACommandRuns) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    const Env on_path = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    // For example, "echo bash" lists only echo, since echo runs nothing; "env -u PATH notsu" and
    // "env -i notsu" drop PATH, so notsu is not found in bin and no "su" is added; "env -S" splits
    // its string, removes quotes and expands ${X} from the given environment.
    const struct {
        std::vector<std::string> argv;
        Env env;
        std::vector<std::string> names;
    } cases[] = {
        {{"true"}, {}, {"true"}},
        {{"/usr/bin/env", "bash"}, {}, {"env", "bash"}},
        {{"echo", "bash"}, {}, {"echo"}},
        {{"notsu"}, on_path, {"notsu", "su"}},
        {{(bin / "notsu").string()}, {}, {"notsu", "su"}},
        {{"wrap", "bash"}, on_path, {"wrap", "env", "bash"}},
        {{"env", "PATH=" + bin.string(), "notsu"}, {}, {"env", "notsu", "su"}},
        {{"env", "-u", "PATH", "notsu"}, on_path, {"env", "notsu"}},
        {{"env", "-i", "notsu"}, on_path, {"env", "notsu"}},
        {{"env", "-C", bin.string(), "./notsu"}, {}, {"env", "notsu", "su"}},
        {{"env", "--", "-", "A=1", "bash"}, {}, {"env", "bash"}},
        {{"env", "-S", "nice -n 3 'ba'sh -c x"}, {}, {"env", "nice", "bash"}},
        {{"env", "-vS", "${X} id"}, {{"X", "sudo"}}, {"env", "sudo"}},
        {{"env", "--split-string=timeout 5 bash"}, {}, {"env", "timeout", "bash"}},
        {{"env", "-S${X}"}, {{"X", "-S${X}"}}, {"env"}},  // unfolds into itself: not followed
        {{"nice", "-5", "bash"}, {}, {"nice", "bash"}},
        {{"nice", "--adjustment", "5", "bash"}, {}, {"nice", "bash"}},
        {{"nohup", "--", "bash"}, {}, {"nohup", "bash"}},
        {{"timeout", "-k", "1", "5", "bash"}, {}, {"timeout", "bash"}},
        {{"timeout", "--sig=KILL", "--foreground", "5", "bash"}, {}, {"timeout", "bash"}},
        {{"stdbuf", "-o", "L", "-eL", "bash"}, {}, {"stdbuf", "bash"}},
        {{"setsid", "-fw", "bash"}, {}, {"setsid", "bash"}},
        {{"ionice", "-c3", "-n", "7", "bash"}, {}, {"ionice", "bash"}},
        {{"chrt", "-f", "10", "bash"}, {}, {"chrt", "bash"}},
        {{"chrt", "--idle", "0", "bash"}, {}, {"chrt", "bash"}},
        {{"taskset", "-c", "0", "bash"}, {}, {"taskset", "bash"}},
        {{"time", "-o", "/dev/null", "-f", "%e", "bash"}, {}, {"time", "bash"}},
        {{"command", "-p", "notsu"}, on_path, {"command", "notsu"}},  // -p: the default PATH only
        {{"nice", "timeout", "5", "env", "X=1", "nohup", "sudo"},
         {},
         {"nice", "timeout", "env", "nohup", "sudo"}},
        // What names cannot show: a hard link is its own name, an interpreter runs what its text says.
        {{"hardsu"}, on_path, {"hardsu"}},
        {{"perl", "-e", "exec 'bash'"}, {}, {"perl"}},
    };
    // The label joins argv with spaces so that a failing case can be recognised.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& word : c.argv) label += word + " ";
        // No working directory is given, so a relative program such as "./notsu" can only be found
        // through env -C.
        EXPECT_EQ(command::command_programs(c.argv, c.env, std::nullopt).names, c.names) << label;
    }
    // A relative program is looked up below the child's working directory.
    EXPECT_EQ(command::command_programs({"./notsu"}, {}, bin).names,
              (std::vector<std::string>{"notsu", "su"}));
}

// The table of wrapper spellings: what the checks take each command line to run, checked against what
// the real wrapper on this machine runs (where it is installed). Markers m1, m2 and m3 log their name
// when they run. `judged` is the marker the checks judge as the program ("?": refused, the reading
// cannot place a word; "": none). `runs` is the marker the real wrapper runs, when it differs from
// `judged`: the wrapper may still fail after reading its command line, so that it runs nothing. A
// refused spelling must be one the real wrapper refuses as well.
TEST(WrapperReading, AgreesWithTheRealPrograms) {
    char pattern[] = "/tmp/cw-wrappers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = *canonicalize(pattern);
    const fs::path log = dir / "log";
    // Each marker is a /bin/sh script that appends its own name to the log, so the log shows which
    // marker, if any, the real wrapper started.
    for (const char* marker : {"m1", "m2", "m3"}) {
        std::ofstream(dir / marker) << "#!/bin/sh\necho " << marker << " >> " << log.string() << "\n";
        fs::permissions(dir / marker, fs::perms::owner_all);
    }
    // dir comes first on PATH so markers resolve by bare name, and the same environment is given
    // both to command_programs and to the spawned wrapper.
    const std::string path = dir.string() + ":/usr/bin:/bin";
    // runs left as nullopt means the real wrapper runs the judged marker, or nothing when judged
    // is "?".
    struct Case {
        std::vector<std::string> argv;
        std::string judged;
        std::optional<std::string> runs = std::nullopt;
    };
    const std::vector<Case> cases = {
        {{"chrt", "-o", "0", "m1"}, "m1"},
        {{"chrt", "-o", "+0", "m1"}, "m1"},
        {{"chrt", "-o", " 0", "m1"}, "m1"},
        {{"chrt", "-o", "\t\n +0", "m1"}, "m1"},
        {{"chrt", "-o", "00", "m1"}, "m1"},
        {{"chrt", "-o", "-0", "m1"}, "?"},  // getopt reads it as an option
        {{"chrt", "-o", "--", "-0", "m1"}, "m1"},
        {{"chrt", "-o", "+1", "m1"}, "m1", ""},  // a priority, but not one SCHED_OTHER takes
        {{"chrt", "-o", "--", "-2147483648", "m1"}, "m1", ""},
        {{"chrt", "-ao", "0", "m1"}, "m1", ""},  // all tasks of no process
        {{"chrt", "-o", "2147483648", "m1"}, "?"},
        {{"chrt", "--other=0", "0", "m1"}, "?"},
        {{"chrt", "--other", "0", "m1"}, "m1"},
        {{"chrt", "--ot", "0", "m1"}, "m1"},
        {{"chrt", "-vo", "0", "m1"}, "m1"},
        {{"chrt", "-o", "--", "0", "m1"}, "m1"},
        {{"chrt", "-b", "0", "m1"}, "m1"},
        {{"chrt", "-R", "-o", "0", "m1"}, "m1"},
        {{"chrt", "-o", "0", "--", "m1"}, ""},  // after the priority "--" is the program
        {{"chrt", "-T", "5", "-o", "0", "m1"}, "m1", ""},
        {{"chrt", "-p", "0", "m1"}, ""},
        {{"chrt", "-o", "0x0", "m1"}, "?"},
        {{"chrt", "-o", "0 ", "m1"}, "?"},
        {{"chrt", "-o", "1e0", "m1"}, "?"},
        {{"chrt", "-o", "+", "m1"}, "?"},
        {{"chrt", "-o", "99999999999", "m1"}, "?"},
        {{"chrt", "-o", "m1", "m2"}, "?"},
        {{"chrt", "-e", "0", "m1"}, "?"},
        {{"chrt", "--ext", "0", "m1"}, "?"},
        {{"nice", "m1"}, "m1"},
        {{"nice", "-5", "m1"}, "m1"},
        {{"nice", "--5", "m1"}, "m1"},
        {{"nice", "-+5", "m1"}, "m1"},
        {{"nice", "-n5", "m1"}, "m1"},
        {{"nice", "-n", "-5", "m1"}, "m1"},
        {{"nice", "-n", " 5", "m1"}, "m1"},
        {{"nice", "-n", "+5", "m1"}, "m1"},
        {{"nice", "-n5", "-n", "x", "m1"}, "m1", ""},  // the last adjustment counts, and is no number
        {{"nice", "--adj=3", "m1"}, "m1"},
        {{"nice", "--a", "3", "m1"}, "m1"},
        {{"nice", "-n", "5", "-3", "m1"}, "m1"},
        {{"nice", "-3", "--", "m1"}, "m1"},
        {{"nice", "-5x", "m1"}, "m1", ""},
        {{"nice", "--+5", "m1"}, "?"},
        {{"nice", "-x", "m1"}, "?"},
        {{"nice", "--adjustment"}, "?"},
        {{"env", "m1"}, "m1"},
        {{"env", "-i", "./m1"}, "m1"},
        {{"env", "-vi", "./m1"}, "m1"},
        {{"env", "-uX", "m1"}, "m1"},
        {{"env", "-iu", "X", "./m1"}, "m1"},
        {{"env", "--unset=X", "m1"}, "m1"},
        {{"env", "--u", "X", "m1"}, "m1"},
        {{"env", "-", "./m1"}, "m1"},
        {{"env", "--", "-", "./m1"}, "m1"},
        {{"env", "A=1", "B=", "=x", "m1"}, "m1"},
        {{"env", "-C", ".", "./m2"}, "m2"},
        {{"env", "-S", "m1 m2"}, "m1"},
        {{"env", "-Sm2 m1"}, "m2"},
        {{"env", "-vS", "-i ./m2"}, "m2"},
        {{"env", "--split-string=m3 x"}, "m3"},
        {{"env", "--sp", "m2"}, "m2"},
        {{"env", "--block-signal", "m1"}, "m1"},
        {{"env", "--block-signal=INT", "m1"}, "m1"},
        {{"env", "--block-signal", "INT", "m1"}, ""},
        {{"env", "--ignore-s", "m1"}, "m1"},
        {{"env", "-0", "m1"}, "m1", ""},
        {{"env", "--i", "m1"}, "?"},
        {{"env", "--debug=1", "m1"}, "?"},
        {{"env", "-u"}, "?"},
        {{"nohup", "m1"}, "m1"},
        {{"nohup", "--", "m1"}, "m1"},
        {{"nohup", "--he", "m1"}, "m1", ""},
        {{"nohup", "-x", "m1"}, "?"},
        {{"timeout", "5", "m1"}, "m1"},
        {{"timeout", "-vk1", "5", "m1"}, "m1"},
        {{"timeout", "-k", "1", "-s9", "5", "m1"}, "m1"},
        {{"timeout", "--sig=9", "5", "m1"}, "m1"},
        {{"timeout", "--s", "9", "5", "m1"}, "m1"},
        {{"timeout", "--f", "--p", "5", "m1"}, "m1"},
        {{"timeout", "--", "5", "m1"}, "m1"},
        {{"timeout", " 5", "m1"}, "m1"},
        {{"timeout", "5", "--", "m1"}, ""},
        {{"timeout", "m1", "m2"}, "m2", ""},
        {{"timeout", "-x", "5", "m1"}, "?"},
        {{"timeout", "--foreground=1", "5", "m1"}, "?"},
        {{"stdbuf", "-oL", "m1"}, "m1"},
        {{"stdbuf", "-o", "L", "-eL", "-i0", "m1"}, "m1"},
        {{"stdbuf", "--o=L", "m1"}, "m1"},
        {{"stdbuf", "--output", "L", "m1"}, "m1"},
        {{"stdbuf", "-x", "m1"}, "?"},
        {{"setsid", "-w", "m1"}, "m1"},
        {{"setsid", "--w", "m1"}, "m1"},
        {{"setsid", "-wf", "m1"}, "m1"},
        {{"setsid", "-w", "--", "m1"}, "m1"},
        {{"setsid", "-x", "m1"}, "?"},
        {{"ionice", "-c3", "m1"}, "m1"},
        {{"ionice", "-c", "2", "-n7", "m1"}, "m1"},
        {{"ionice", "--class=idle", "m1"}, "m1"},
        {{"ionice", "--classd", "3", "-c2", "m1"}, "m1"},
        {{"ionice", "-tc3", "m1"}, "m1"},
        {{"ionice", "-p", "1", "m1"}, ""},
        {{"ionice", "-u", "0", "m1"}, ""},
        {{"ionice", "-x", "m1"}, "?"},
        {{"taskset", "0xffffffffffffffff", "m1"}, "m1"},
        {{"taskset", "-c", "0-1023", "m1"}, "m1"},
        {{"taskset", "-ac", "0-1023", "m1"}, "m1"},
        {{"taskset", "--cpu", "0-1023", "m1"}, "m1"},
        {{"taskset", "--", "ffffffffffffffff", "m1"}, "m1"},
        {{"taskset", "ffffffffffffffff", "--", "m1"}, ""},
        {{"taskset", "-p", "1", "m1"}, ""},
        {{"taskset", "-x", "ff", "m1"}, "?"},
        {{"time", "m1"}, "m1"},
        {{"time", "-f", "%e", "m1"}, "m1"},
        {{"time", "-f%e", "-o", "/dev/null", "m1"}, "m1"},
        {{"time", "--format=%e", "-qa", "m1"}, "m1"},
        {{"time", "-h", "m1"}, "?"},
        {{"nice", "-n", "1", "timeout", "5", "env", "-S", "ionice -c3 m2"}, "m2"},
        {{"chrt", "-o", "+0", "nice", "--", "setsid", "-w", "m3"}, "m3"},
    };
    // Shared spawn settings: PATH only, dir as the working directory so "./m1" resolves, and
    // output discarded so a wrapper's messages do not mix with the test output.
    const platform::SpawnOptions base = [&] {
        platform::SpawnOptions options;
        options.env = {{"PATH", path}};
        options.cwd = dir;
        options.stdout_target = platform::StdioTarget::null();
        options.stderr_target = platform::StdioTarget::null();
        return options;
    }();
    for (const auto& c : cases) {
        std::string label;
        for (const auto& word : c.argv) label += "'" + word + "' ";
        // dir is passed as the working directory, the same one the spawn uses, so both resolve
        // relative names alike.
        const auto found = command::command_programs(c.argv, base.env, dir);
        // judged is "?" when the reading refused the line; otherwise it is the last listed name of
        // two characters starting with 'm', for example names {"nice", "timeout", "env", "ionice",
        // "m2"} give "m2", and no such name gives "".
        std::string judged = found.facts.unplaced ? "?" : "";
        for (const auto& name : found.names) {
            if (!found.facts.unplaced && name.size() == 2 && name[0] == 'm') judged = name;
        }
        // On failure the refusal text, if any, is printed after the label.
        EXPECT_EQ(judged, c.judged) << label << (found.facts.unplaced ? *found.facts.unplaced : "");
        // A refused spelling is one the real wrapper refuses too: it runs nothing.
        if (!platform::resolve_program(c.argv[0], path, dir)) continue;
        // The log is removed before each run, so a run that starts no marker leaves no file and
        // reads back as "".
        fs::remove(log);
        platform::SpawnOptions options = base;
        options.argv = c.argv;
        auto child = platform::spawn_process(options);
        ASSERT_TRUE(child.has_value()) << label << child.error().display();
        (void)child->wait();
        std::ifstream in(log);
        std::string ran((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Only one trailing newline is stripped, so two markers that both ran leave two lines and
        // cannot match a single name.
        if (!ran.empty() && ran.back() == '\n') ran.pop_back();
        // The expected text is runs when given, else judged, with "?" expecting nothing to run.
        EXPECT_EQ(ran, c.runs.value_or(c.judged == "?" ? "" : c.judged)) << label << "ran on this machine";
    }
    fs::remove_all(dir);
}

TEST_F(ProgramsFixture, AScriptBringsInItsInterpreters) {
    // The script's #! line runs env -S with nice and the notsu link, so reading the script brings
    // in env, nice, notsu, its target su, and su's own interpreter true.
    std::ofstream(base / "script") << "#!/usr/bin/env -S nice -n 1 " << (bin / "notsu").string() << "\n";
    fs::permissions(base / "script", fs::perms::owner_all);
    const std::string script = (base / "script").string();
    const struct {
        std::vector<std::string> argv;
        std::vector<std::string> names;    ///< the shell table's
        std::vector<std::string> all;      ///< the closed deny set's
        std::vector<std::string> started;  ///< the allow list's
    } cases[] = {
        {{script},
         {"script"},
         {"script", "env", "nice", "notsu", "su", "true"},
         {"script", "env", "nice", "notsu", "true"}},
        {{"nice", script}, {"nice", "script"}, {"nice", "script", "env", "notsu", "su", "true"}, {"nice"}},
        {{(bin / "notsu").string()}, {"notsu", "su"}, {"notsu", "su", "true"}, {"notsu", "true"}},
    };
    // names stays at the command line, while facts.names also follows scripts and links;
    // facts.started is compared by name only, and behind nice it lists only "nice".
    for (const auto& c : cases) {
        const auto found = command::command_programs(c.argv, {}, std::nullopt);
        EXPECT_EQ(found.names, c.names) << c.argv.back();
        EXPECT_EQ(found.facts.names, c.all) << c.argv.back();
        std::vector<std::string> started;
        for (const auto& program : found.facts.started) started.push_back(program.name);
        EXPECT_EQ(started, c.started) << c.argv.back();
        // Every case reaches a file with a #! line, the script or real/su, and expects opened to
        // be set.
        EXPECT_TRUE(found.opened.has_value()) << c.argv.back();
    }
    // What cannot be placed is refused under every profile, after the closed deny set.
    const std::vector<std::string> argv = {"chrt", "-o", "0x1", "true"};
    const auto found = command::command_programs(argv, {}, std::nullopt);
    ASSERT_EQ(found.facts.unplaced,
              "cannot tell which program 'chrt' runs: '0x1' is not a priority it reads");
    // ReadOnlyObserver would deny any command with its own reason; the expected reason here is the
    // refusal text, so the refusal is checked before the profile rules.
    for (auto profile :
         {PolicyProfile::DeveloperLocal, PolicyProfile::ReadOnlyObserver, PolicyProfile::AdminDebug}) {
        EXPECT_EQ(router::decide(policy(profile), PolicyRequest::command(argv, root, &found.facts)),
                  (PolicyVerdict{*found.facts.unplaced, D::Deny}));
    }
}

}  // namespace
}  // namespace cw::daemon
