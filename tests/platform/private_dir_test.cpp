/*
 * Tests ensure_private_dir, which creates or accepts an owner-only directory, and
 * verify_private_dir, which only checks one. Each refusal carries a PrivateDirError kind that the
 * tests compare against.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace cw::platform {
namespace {

using DirErrorKind = PrivateDirError::Kind;
using test_support::TempDir;

// lstat inspects a symlink itself; the 07777 mask keeps the setuid, setgid and sticky bits as well
// as the permissions.
mode_t existing_mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(PrivateDirTest, CreatedOwnerOnlyWhateverTheUmask) {
    TempDir temp;
    const std::string path = temp.sub("state");
    // Under a umask of 0777 a plain mkdir would get no permissions, so a result of 0700 shows the
    // mode is set explicitly; the old mask is restored straight after.
    mode_t old_mask = ::umask(0777);
    auto created = ensure_private_dir(path);
    ::umask(old_mask);
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(existing_mode(path), 0700u);
    EXPECT_TRUE(ensure_private_dir(path)) << "an existing verified directory is accepted";
    EXPECT_TRUE(verify_private_dir(path));
    // setgid passes because the check concerns who may access the directory, not every mode bit.
    ASSERT_EQ(::chmod(path.c_str(), 02700), 0);
    EXPECT_TRUE(verify_private_dir(path)) << "a setgid bit grants nobody access";
}

TEST(PrivateDirTest, UntrustedDirectoriesFailClosed) {
    TempDir temp;
    const std::string real = temp.sub("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);

    const std::string link = temp.sub("link");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    const std::string file = temp.sub("file");
    ASSERT_TRUE(UniqueFd(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));

    const std::string loose = temp.sub("loose");
    ASSERT_EQ(::mkdir(loose.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);

    const std::string foreign = temp.sub("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    // chown to another uid works only with privilege, so the WrongOwner case below runs only when
    // it did.
    const bool can_chown = ::chown(foreign.c_str(), 65534, 65534) == 0;

    struct Case {
        std::string path;
        DirErrorKind kind;
    };
    std::vector<Case> cases = {
        {link, DirErrorKind::Symlink},
        {file, DirErrorKind::NotDirectory},
        {loose, DirErrorKind::WrongMode},
        {temp.sub("missing/child"), DirErrorKind::Io},
    };
    if (can_chown) cases.push_back({foreign, DirErrorKind::WrongOwner});
    for (const auto& c : cases) {
        auto result = ensure_private_dir(c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().kind, c.kind) << result.error().display();
    }
    EXPECT_EQ(existing_mode(loose), 0755u) << "an existing directory is never changed";

    // Passing geteuid() + 1 as the expected owner makes a directory we own fail, which exercises
    // the message naming both uids.
    auto wrong_owner = verify_private_dir(real, ::geteuid() + 1);
    ASSERT_FALSE(wrong_owner);
    EXPECT_EQ(wrong_owner.error().kind, DirErrorKind::WrongOwner);
    EXPECT_EQ(wrong_owner.error().display(), real + " is owned by uid " + std::to_string(::geteuid()) +
                                                 ", not by uid " + std::to_string(::geteuid() + 1));
}

}  // namespace
}  // namespace cw::platform
