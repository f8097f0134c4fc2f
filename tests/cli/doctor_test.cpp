/*
 * Exercises run_doctor, which writes a report to a stream and returns an exit status. It is run in
 * repository mode, found from the root or any directory beneath it, and in installed mode.
 * system_wsl_probe's PATH lookup is also tested. Fixtures build fake repositories inside a
 * TempDir, and WslProbe carries two callbacks, installed and sudo_grant, so readiness lines can be
 * tested without a real WSL.
 */
#include "cli/doctor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "supervisor/support.h"

namespace cw::cli {
namespace {

using supervisor::testing::TempDir;

// Neither callback reports WSL, so the readiness section has no WSL line.
const WslProbe kNoWsl{[] { return false; }, [] { return false; }};

void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

/// A repository with everything the doctor looks for.
void make_repository(const std::filesystem::path& root) {
    // These five files plus the rules directory make a directory count as a root; the
    // installed-mode test shows that a manifest with SECURITY.md alone does not.
    for (const char* file :
         {"CMakeLists.txt", "SECURITY.md", "POLICY.md", "LICENSE", "docs/security/PRIVILEGE_MODEL.md"})
        touch(root / file);
    std::filesystem::create_directories(root / "src/store/rules");
}

// The status is checked inside, so each call states the exit it expects and returns only the
// report text.
std::string doctor(const std::optional<std::filesystem::path>& cwd, int expected_status,
                   const WslProbe& wsl = kNoWsl) {
    std::ostringstream out;
    EXPECT_EQ(run_doctor(out, cwd, wsl), expected_status);
    return out.str();
}

// The readiness section that every case without WSL ends with.
constexpr std::string_view kReadiness =
    "\ncinderwick setup readiness:\n  [ok     ] daemon up-to-date\n  [ok     ] cleanup rule pack available\n";

TEST(Doctor, RepositoryModeFromTheRootAndFromASubDirectory) {
    TempDir temp;
    const auto root = temp.path() / "repo";
    make_repository(root);
    std::filesystem::create_directories(root / "src/cli");
    const std::string report = std::string(
                                   "cinderwickd doctor:\n"
                                   "  [ok     ] C++ toolchain present\n"
                                   "  [ok     ] LICENSE present\n"
                                   "  [ok     ] SECURITY.md present\n"
                                   "  [ok     ] POLICY.md present\n"
                                   "  [ok     ] PRIVILEGE_MODEL.md present\n"
                                   "  [ok     ] rule packs present (src/store/rules)\n") +
                               std::string(kReadiness);
    EXPECT_EQ(doctor(root, 0), report);
    EXPECT_EQ(doctor(root / "src/cli", 0), report);
    // This repository holds its documents.
    EXPECT_EQ(doctor(std::filesystem::path(CW_SOURCE_DIR) / "src", 0), report);
}

TEST(Doctor, OnlyAMissingLicenseFailsTheRun) {
    TempDir temp;
    const auto root = temp.path() / "repo";
    make_repository(root);
    std::filesystem::remove(root / "docs/security/PRIVILEGE_MODEL.md");
    std::filesystem::remove_all(root / "src/store/rules");
    // A plain file named like the rules directory is still reported missing, and the run still
    // exits 0.
    touch(root / "src/store/rules");  // a file where the directory belongs
    std::string report = doctor(root, 0);
    EXPECT_NE(report.find("  [MISSING] PRIVILEGE_MODEL.md present\n"), std::string::npos);
    EXPECT_NE(report.find("  [MISSING] rule packs present (src/store/rules)\n"), std::string::npos);

    std::filesystem::remove(root / "LICENSE");
    // A missing LICENSE is the one check that turns the status to 1.
    std::filesystem::create_directories(root / "LICENSE");  // a directory is no licence either
    report = doctor(root, 1);
    EXPECT_NE(report.find("  [MISSING] LICENSE present\n"), std::string::npos);
}

TEST(Doctor, InstalledModeOutsideTheRepository) {
    TempDir temp;
    // Manifest and SECURITY.md but no POLICY.md: not a root, and nothing above it is one.
    touch(temp.path() / "near/CMakeLists.txt");
    touch(temp.path() / "near/SECURITY.md");
    const std::string installed = std::string(
                                      "cinderwickd doctor:\n"
                                      "  [ok     ] C++ toolchain present\n"
                                      "  [ok     ] installed package mode (repo docs not applicable)\n"
                                      "  [ok     ] cinderwick version reported\n") +
                                  std::string(kReadiness);
    EXPECT_EQ(doctor(temp.path() / "near", 0), installed);
    // With no working directory at all the doctor also falls back to installed mode.
    EXPECT_EQ(doctor(std::nullopt, 0), installed);

    // The root is found above a directory that only looks like one.
    make_repository(temp.path() / "outer");
    touch(temp.path() / "outer/inner/CMakeLists.txt");
    touch(temp.path() / "outer/inner/SECURITY.md");
    // inner lacks the other documents, so the search keeps walking up until it reaches outer.
    EXPECT_EQ(find_repository_root(temp.path() / "outer/inner"), temp.path() / "outer");
}

TEST(Doctor, TheWslGrantIsReportedWithItsFixOnlyWhenWslIsThere) {
    TempDir temp;
    // Installed but without the grant gives a MISSING line followed by an indented fix line, still
    // with exit 0.
    const std::string missing = doctor(temp.path(), 0, WslProbe{[] { return true; }, [] { return false; }});
    EXPECT_NE(
        missing.find("cinderwick setup readiness:\n  [MISSING] WSL sudo cleanup grant (sudoers)\n"
                     "           fix: Run once in WSL: echo \"$USER ALL=(root) NOPASSWD: /usr/bin/apt-get, "
                     "/usr/bin/journalctl, /usr/sbin/fstrim\" | sudo tee /etc/sudoers.d/cw-cleanup && sudo "
                     "chmod 440 /etc/sudoers.d/cw-cleanup && sudo visudo -c -f /etc/sudoers.d/cw-cleanup. "
                     "Then call sudo with the ABSOLUTE path (sudo -n /usr/sbin/fstrim ...), not a bare "
                     "name.\n  [ok     ] daemon up-to-date\n"),
        std::string::npos)
        << missing;
    const std::string granted = doctor(temp.path(), 0, WslProbe{[] { return true; }, [] { return true; }});
    EXPECT_NE(granted.find("readiness:\n  [ok     ] WSL sudo cleanup grant (sudoers)\n  [ok     ] daemon"),
              std::string::npos);
    EXPECT_EQ(granted.find("fix:"), std::string::npos);
}

TEST(Doctor, WslIsLookedUpOnlyInAbsolutePathEntries) {
    TempDir temp;
    supervisor::testing::EnvGuard env;
    const auto bin = temp.path() / "bin";
    std::filesystem::create_directories(bin);
    // A stand-in that lists one distribution and prints OK for the probe, with what it saw of WSLENV.
    {
        std::ofstream script(bin / "wsl.exe");
        // Given "-l" the script lists one distribution; otherwise it records the WSLENV it
        // received in "seen" and prints OK. The expected "seen" text shows the probe ran it with
        // WSLENV set to "CW_SESSION/u".
        script << "#!/bin/sh\nif [ \"$1\" = -l ]; then echo Debian; else echo \"OK ${WSLENV-unset}\" > \""
               << (temp.path() / "seen").string() << "\"; echo OK; fi\n";
    }
    // owner_all includes the execute bit, so the script can be run through PATH.
    std::filesystem::permissions(bin / "wsl.exe", std::filesystem::perms::owner_all);
    // The empty entry and the relative entry come before the real directory, and the probe has to
    // skip both to find it.
    env.set("PATH", "::relative/bin:" + bin.string() + ":/usr/bin:/bin");
    env.set("CW_SESSION", "tok");
    const WslProbe probe = system_wsl_probe();
    EXPECT_TRUE(probe.installed());
    EXPECT_TRUE(probe.sudo_grant());
    EXPECT_EQ(supervisor::testing::read_text(temp.path() / "seen"), "OK CW_SESSION/u\n");

    // Only a relative entry holds it: not found.
    std::filesystem::current_path(temp.path());
    env.set("PATH", "bin:/usr/bin:/bin");
    EXPECT_FALSE(system_wsl_probe().installed());
    std::filesystem::current_path(CW_SOURCE_DIR);
}

}  // namespace
}  // namespace cw::cli
