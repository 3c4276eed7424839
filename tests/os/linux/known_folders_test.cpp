/*
 * Checks where the program's folders are placed and under which conditions a folder is accepted.
 * Paths come from environment variables, which the tests set for a scope, with fixed defaults when
 * a value is unusable. Folder opening is tried on real directories: open_owned_folder creates and
 * narrows, while open_trusted_folder refuses a mode that is too open.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/linux/known_folders.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(KnownFolders, XdgVariablesMustBeAbsolute) {
    test::TempDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    struct Case {
        std::optional<std::string> value;
        std::filesystem::path expected;
    };
    // Unset, empty and relative values all fall back to .config under HOME; only the absolute one
    // is used, with the program's folder name added.
    const Case cases[] = {
        {std::nullopt, home.path() / ".config/quorvane"},
        {"", home.path() / ".config/quorvane"},
        {"relative/config", home.path() / ".config/quorvane"},
        {"/srv/config", "/srv/config/quorvane"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv config("XDG_CONFIG_HOME", c.value);
        EXPECT_EQ(user_config_folder(), c.expected) << c.value.value_or("(unset)");
    }
    test::ScopedEnv state("XDG_STATE_HOME", "");
    EXPECT_EQ(user_state_folder(), home.path() / ".local/state/quorvane");
    test::ScopedEnv cache("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(user_cache_folder(), std::filesystem::path("/c/quorvane"));
}

TEST(KnownFolders, OwnedFolderIsCreatedPrivateAndTightened) {
    test::TempDir dir;
    const auto folder = dir.path() / "state" / "deep" / "quorvane";
    ASSERT_TRUE(open_owned_folder(folder, ::geteuid(), 0700));
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(folder.parent_path()), 0700);  // missing parents are private too

    // Widened on purpose: opening the folder again must bring it back to 0700, not just accept it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_TRUE(open_owned_folder(folder, ::geteuid(), 0700));
    EXPECT_EQ(mode_of(folder), 0700);
}

TEST(KnownFolders, OwnedFolderRefusesLinksFilesAndOtherOwners) {
    test::TempDir dir;
    const auto real = dir.path() / "real";
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    const auto link = dir.path() / "link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The target would pass by itself, with the right owner and mode 0700, so the refusal is due
    // to the link.
    EXPECT_FALSE(open_owned_folder(link, ::geteuid(), 0700));
    EXPECT_FALSE(open_trusted_folder(link, ::geteuid()));

    const auto file = dir.path() / "file";
    {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_FALSE(open_owned_folder(file, ::geteuid(), 0700));

    // The folder belongs to the caller, so asking for the next uid gives a mismatch without
    // needing root.
    auto other_owner = open_owned_folder(real, ::geteuid() + 1, 0700);
    ASSERT_FALSE(other_owner);
    EXPECT_NE(other_owner.error().full().find("принадлежит другому пользователю"),
              std::string::npos);

    ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
    // Writable by everyone is refused here; after 0755, which lets others read but not write, the
    // same folder passes.
    EXPECT_FALSE(open_trusted_folder(real, ::geteuid()));
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    EXPECT_TRUE(open_trusted_folder(real, ::geteuid()));
}

}  // namespace
}  // namespace quorvane::os

namespace quorvane::os {
namespace {

TEST(MachineFolders, TestBuildsHangThemUnderTheNamedRoot) {
    {
        // Lives in its own block so that it ends before the relative value is set below.
        const test::ScopedEnv root("QUORVANE_TEST_MACHINE_ROOT", "/tmp/machine");
        EXPECT_EQ(machine_data_folder(), "/tmp/machine/var/lib/quorvane");
        EXPECT_EQ(program_folder(), "/tmp/machine/opt/quorvane");
        EXPECT_EQ(machine_runtime_folder(), "/tmp/machine/run/quorvane");
    }
    // A relative root is ignored, and the paths start at the real system root again. They are only
    // computed here, so nothing is touched there.
    const test::ScopedEnv relative("QUORVANE_TEST_MACHINE_ROOT", "machine");
    EXPECT_EQ(machine_data_folder(), "/var/lib/quorvane");
    EXPECT_EQ(machine_log_folder(), "/var/log/quorvane");
}

}  // namespace
}  // namespace quorvane::os
