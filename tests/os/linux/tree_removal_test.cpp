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

}  // namespace
}  // namespace quorvane::os
