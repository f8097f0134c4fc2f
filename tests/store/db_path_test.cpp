/*
 * Tests the guard that refuses a database whose directory sits on a 9p mount.
 * check_db_path_against takes the mount table as text, so the cases feed it hand-built mountinfo
 * lines. check_db_path reads the table from a given file, and open_database runs the same check
 * before creating anything. The cases fix the matching rules: the longest mount point that
 * prefixes the directory as plain text decides, and the first of two equal ones wins. Only the
 * exact type 9p counts, and malformed lines are skipped.
 */
#include "store/db_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "store/database.h"
#include "support/temp_dir.h"

namespace cw::store {
namespace {

using test_support::TempDir;

// One mountinfo line with the given mount point and file-system type.
std::string mount_line(const std::string& mount_point, const std::string& type) {
    // The mount point is the fifth space-separated field, and the file-system type is the first
    // field after the lone dash; the other fields are fixed filler.
    return "36 35 98:0 / " + mount_point + " rw,noatime master:1 - " + type + " drvfs rw\n";
}

// refused says whether the check must fail for db_path under this table.
struct MountCase {
    const char* name;
    std::string table;
    std::string db_path;
    bool refused;
};

TEST(CheckDbPath, LongestMatchingMountPointDecides) {
    // The directory is canonicalised when it exists; these paths do not, so their own text is compared.
    const MountCase cases[] = {
        {"9p mount prefixes the directory", mount_line("/", "ext4") + mount_line("/mnt/c", "9p"),
         "/mnt/c/work/cinderwick.db", true},
        {"longer mount of another type nested under it",
         mount_line("/mnt/c", "9p") + mount_line("/mnt/c/work", "ext4"), "/mnt/c/work/cinderwick.db", false},
        {"longer 9p mount nested under another type", mount_line("/mnt", "ext4") + mount_line("/mnt/c", "9p"),
         "/mnt/c/x.db", true},
        {"same mount point twice: the first listed decides",
         mount_line("/mnt/c", "ext4") + mount_line("/mnt/c", "9p"), "/mnt/c/x.db", false},
        {"plain text prefix, not whole components", mount_line("/mnt/c", "9p"), "/mnt/cache/db/x.db", true},
        {"type other than exactly 9p", mount_line("/mnt/c", "9P") + mount_line("/mnt/d", "9p2000"),
         "/mnt/c/x.db", false},
        {"line without a dash field is ignored", "36 35 98:0 / /mnt/c rw 9p drvfs rw\n", "/mnt/c/x.db",
         false},
        {"line with nothing after the dash is ignored", "36 35 98:0 / /mnt/c rw -\n", "/mnt/c/x.db", false},
        {"line with fewer than 5 fields is ignored", "- 9p /mnt/c\n", "/mnt/c/x.db", false},
        {"CR LF line ends", "36 35 98:0 / /mnt/c rw - 9p drvfs rw\r\n", "/mnt/c/x.db", true},
        {"no match at all", mount_line("/srv", "9p"), "/mnt/c/x.db", false},
        {"empty table", "", "/mnt/c/x.db", false},
        // Mount points are bytes: one that is not UTF-8 must not make the whole table unreadable.
        {"other mount named in bytes that are not UTF-8",
         mount_line("/media/caf\xE9", "ext4") + mount_line("/mnt/c", "9p"), "/mnt/c/x.db", true},
    };
    // Every refusal must give the same message, naming the path exactly as it was given.
    for (const auto& c : cases) {
        auto result = check_db_path_against(c.db_path, c.table);
        EXPECT_EQ(!result.has_value(), c.refused) << c.name;
        if (!result) {
            EXPECT_EQ(
                result.error().display(),
                "DB path '" + c.db_path +
                    "' resolves to a 9P (drvfs) mount on WSL2 which does not support SQLite WAL safely. "
                    "Place the DB on a native Linux filesystem.")
                << c.name;
        }
    }
}

TEST(CheckDbPath, ExistingDirectoryIsComparedInItsCanonicalForm) {
    TempDir dir;
    const auto canonical = std::filesystem::canonical(dir.path());
    // The sub/.. step disappears only when the existing directory is made canonical, and only then
    // does the path match the 9p mount point and get refused.
    const auto db = dir.path() / "sub" / ".." / "cinderwick.db";
    std::filesystem::create_directory(dir.path() / "sub");
    EXPECT_FALSE(check_db_path_against(db, mount_line(canonical.string(), "9p")).has_value());
    // A relative path without a parent is looked up in the working directory.
    const auto cwd = std::filesystem::canonical(std::filesystem::current_path());
    // A bare file name is refused when the working directory itself is listed as 9p.
    EXPECT_FALSE(check_db_path_against("cinderwick.db", mount_line(cwd.string(), "9p")).has_value());
}

TEST(CheckDbPath, MissingMountTablePassesAndUnreadableOneFails) {
    TempDir dir;
    // A mount table file that does not exist counts as having no 9p mounts, so the path passes.
    EXPECT_TRUE(check_db_path("/mnt/c/x.db", dir.path() / "no-such-mountinfo").has_value());
    // A directory in the table's place: its metadata reads, its contents do not.
    auto unreadable = check_db_path("/mnt/c/x.db", dir.path());
    ASSERT_FALSE(unreadable.has_value());
    // A directory cannot be read as the table, and that gives MountInfoRead instead of a pass.
    EXPECT_EQ(unreadable.error().kind, StoreError::Kind::MountInfoRead);
    EXPECT_TRUE(unreadable.error().display().starts_with("could not read /proc/self/mountinfo: "))
        << unreadable.error().display();
}

TEST(CheckDbPath, OpenOn9pMountCreatesNoFile) {
    TempDir dir;
    const auto table = dir.path() / "mountinfo";
    // The temporary directory is listed as 9p under its canonical name, since the check makes
    // existing directories canonical before it compares them.
    std::ofstream(table) << mount_line("/", "ext4")
                         << mount_line(std::filesystem::canonical(dir.path()).string(), "9p");
    auto conn = open_database(dir.db(), table);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().kind, StoreError::Kind::DbOn9pMount);
    EXPECT_EQ(conn.error().detail, dir.db().string());
    // The refusal names the database path as its detail. No database file is left behind, so the
    // check comes before anything is created.
    EXPECT_FALSE(std::filesystem::exists(dir.db()));
}

}  // namespace
}  // namespace cw::store
