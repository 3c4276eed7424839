#include "os/linux/tree_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace fs = std::filesystem;

// What a former owner may leave in a folder root removes: links to what must survive, a FIFO
// nobody writes to, a tree deeper than the removal keeps open at once.
TEST(TreeRemoval, RemovesEverythingAndFollowsNothing) {
    test::TempDir dir;
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "keep.txt") << "keep";
    std::ofstream(outside / "inner" / "keep.txt") << "keep";

    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    fs::create_symlink(outside, tree / "folder-link");
    fs::create_symlink(outside / "keep.txt", tree / "file-link");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    fs::path deep = tree;
    for (int level = 0; level < 100; ++level) {
        deep /= "d";
        fs::create_directory(deep);
        std::ofstream(deep / "f") << level;
        fs::create_symlink(outside, deep / "up");
    }
    const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);

    const auto removed = remove_tree_at(parent.get(), "tree", tree.string());
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));

    // A single entry of any kind, and a missing one.
    fs::create_symlink(outside, dir.path() / "link");
    EXPECT_TRUE(remove_tree_at(parent.get(), "link", "link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(remove_tree_at(parent.get(), "none", "none"));
}

// An attempt ends when its time is up or it is told to stop, with what is left still there for
// the next one; the folders it met are root's and unenterable by their former owner.
TEST(TreeRemoval, AnAttemptEndsWithinItsBounds) {
    test::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::path deep = tree;
    for (int level = 0; level < 300; ++level) {
        deep /= "d";
    }
    fs::create_directories(deep);
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
    }
    const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);

    EXPECT_FALSE(remove_tree_at(parent.get(), "tree", tree.string(),
                                {std::chrono::steady_clock::now(), nullptr}));
    ASSERT_TRUE(fs::exists(deep));
    if (as_root) {
        struct stat info {};
        ASSERT_EQ(::stat(tree.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0u);
    }
    const std::atomic<bool> stop = true;
    EXPECT_FALSE(remove_tree_at(parent.get(), "tree", tree.string(), {std::nullopt, &stop}));
    ASSERT_TRUE(fs::exists(deep));

    const auto removed =
        remove_tree_at(parent.get(), "tree", tree.string(),
                       {std::chrono::steady_clock::now() + std::chrono::minutes(1), nullptr});
    ASSERT_TRUE(removed) << removed.error().full();
    EXPECT_FALSE(fs::exists(tree));
}

// A take whose attempts are far too short for the tree still takes it whole: each attempt goes
// on from where the one before stopped, so that every one adds to what is taken. A take that
// started over would never get past the first milliseconds' worth of a 3,000-level chain.
TEST(TreeRemoval, ATakeGoesOnFromWhereItsLastAttemptStopped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "taking is root's";
    }
    constexpr int kLevels = 3000;
    test::TempDir dir;
    const UniqueFd parent(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);
    // Made through descriptors: the chain is deeper than any path.
    const auto down = [](int folder, const char* name) {
        return UniqueFd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    ASSERT_EQ(::mkdirat(parent.get(), "tree", 0700), 0);
    UniqueFd folder = down(parent.get(), "tree");
    for (int level = 0; level <= kLevels && folder; ++level) {
        ASSERT_EQ(::fchown(folder.get(), 65534, 65534), 0);
        const UniqueFd file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        if (level < kLevels) {
            ASSERT_EQ(::mkdirat(folder.get(), "d", 0700), 0);
            folder = down(folder.get(), "d");
        }
    }
    ASSERT_TRUE(folder);

    TreeTake take;
    int attempts = 1;
    while (
        !take.go_on(parent.get(), "tree", "tree",
                    {std::chrono::steady_clock::now() + std::chrono::microseconds(200), nullptr})) {
        ASSERT_TRUE(take.under_way());
        ASSERT_LT(++attempts, 100000);
    }
    EXPECT_FALSE(take.under_way());
    RecordProperty("attempts", attempts);
    folder = down(parent.get(), "tree");
    for (int level = 0; level <= kLevels; ++level) {
        struct stat info {};
        ASSERT_TRUE(folder) << level;
        ASSERT_EQ(::fstat(folder.get(), &info), 0);
        ASSERT_EQ(info.st_uid, 0u) << level;
        ASSERT_EQ(info.st_mode & 07777, 0u) << level;
        folder = down(folder.get(), "d");
    }
}

}  // namespace
}  // namespace quorvane::os
