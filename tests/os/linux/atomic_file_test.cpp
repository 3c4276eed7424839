/*
 * Runs write_new_file and write_file_atomic on real files in a temporary folder and looks at what
 * is left on disk. The first must create a name that was free and reports an errno value, with 0
 * for success; the second replaces its target and reports success as true. Modes and contents are
 * read back through the two small helpers below.
 */
#include "os/linux/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow a link, so the mode belongs to the name itself; the mask drops the
    // file type bits.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string content_of(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(NewFile, HasExactlyTheModeAndNeverReplacesOrFollows) {
    test::TempDir dir;
    // A umask that would strip the owner's execute bit and everything else.
    const mode_t old_umask = ::umask(0177);
    const int made = write_new_file(dir.path() / "program", bytes_of("new"), 0755);
    const int private_made = write_new_file(dir.path() / "key", bytes_of("k"), 0600);
    ::umask(old_umask);
    // The results are asserted only once the umask is back, because a failing ASSERT leaves the
    // test at once. Under 0177 a plain create with 0755 would end as 0600.
    ASSERT_EQ(made, 0);
    ASSERT_EQ(private_made, 0);
    EXPECT_EQ(mode_of(dir.path() / "program"), 0755u);
    EXPECT_EQ(mode_of(dir.path() / "key"), 0600u);
    EXPECT_EQ(content_of(dir.path() / "program"), "new");

    // An existing file and a link, even a dangling one, are taken names.
    EXPECT_EQ(write_new_file(dir.path() / "program", bytes_of("other"), 0755), EEXIST);
    EXPECT_EQ(content_of(dir.path() / "program"), "new");
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    EXPECT_EQ(write_new_file(dir.path() / "link", bytes_of("x"), 0600), EEXIST);
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    EXPECT_EQ(write_new_file(dir.path() / "missing" / "file", bytes_of("x"), 0600), ENOENT);
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomic(target, "first"));
    ASSERT_TRUE(write_file_atomic(target, "second"));
    EXPECT_EQ(content_of(target), "second");
    EXPECT_EQ(mode_of(target), 0600u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    // A leftover temporary file would make the count 2.
    EXPECT_EQ(entries, 1u);
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "state.json", "x"));
}

}  // namespace
}  // namespace quorvane::os
