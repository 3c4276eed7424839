#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "common/system_error.h"
#include "os/linux/received_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace fs = std::filesystem;

// A sparse file: its size counts, its blocks are never written.
void sized_file(const fs::path& path, uint64_t size) {
    std::ofstream(path).close();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

size_t folder_count(const fs::path& path) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), {}));
}

TEST(ReceivedFolder, CacheLimitCountsWhatEntriesCostOnDiskButNotWhereLinksPoint) {
    test::TempDir dir;
    const fs::path cache = dir.path() / "cache";
    fs::create_directories(cache / "received-old");
    sized_file(cache / "received-old/big", 1'000'000'000);
    sized_file(cache / "loose", 1'000'000'000);
    sized_file(dir.path() / "outside", 1'000'000'000);
    fs::create_symlink(dir.path() / "outside", cache / "link");
    fs::create_directory_symlink(dir.path(), cache / "folder-link");
    EXPECT_EQ(folder_size(cache).value(), 2'000'000'000u);
    // The files' sizes, and a block at least for each of the six entries.
    const uint64_t used = disk_cost(cache).value();
    EXPECT_GE(used, 2'000'000'000u + 4 * kCacheEntryCost);
    EXPECT_LT(used, 2'000'000'000u + 64 * kCacheEntryCost);

    auto fits = create_received_folder_in(cache, kClipboardCacheLimit - used);
    ASSERT_TRUE(fits) << fits.error().full();
    EXPECT_EQ(fits->path().parent_path(), cache);
    EXPECT_EQ(fits->path().filename().string().size(), 15u);
    EXPECT_TRUE(fits->path().filename().string().starts_with("received-"));
    EXPECT_EQ(mode_of(fits->path()), 0700u);
    const uint64_t now_used = disk_cost(cache).value();

    auto full = create_received_folder_in(cache, kClipboardCacheLimit - now_used + 1);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().full(),
              "Кэш буфера заполнен (2 ГиБ). Очистите " + cache.string() + " после вставки файлов");
    EXPECT_FALSE(create_received_folder_in(cache, UINT64_MAX));
}

TEST(ReceivedFolder, ListCostCountsABlockForEveryEntryAndItsFolder) {
    const std::vector<proto::ClipboardFileEntry> list = {
        {"x", 0, true}, {"x/empty", 0, false}, {"x/a.txt", 3, false}, {"big", 1'000'000, false}};
    EXPECT_EQ(received_list_cost(list), 4 * kCacheEntryCost + 1'000'000);
    EXPECT_EQ(received_list_cost({}), kCacheEntryCost);
}

// Only the newest few transfer folders stay when a new one is made; one still in use (being
// written, or the files on the clipboard now) stays however old it is.
TEST(ReceivedFolder, MakingAFolderPrunesAllButTheNewestAndThoseInUse) {
    test::TempDir dir;
    std::vector<fs::path> made;
    std::optional<ReceivedFolder> on_clipboard;
    for (int i = 0; i < 8; ++i) {
        auto folder = create_received_folder_in(dir.path(), 0).value();
        folder.keep();
        ASSERT_TRUE(folder.create_file("f.txt"));
        made.push_back(folder.path());
        // Made in order a second apart, the first one held the whole time.
        const timespec times[2] = {{1'000'000 + i, 0}, {1'000'000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.path().c_str(), times, 0), 0);
        if (i == 0) {
            on_clipboard = std::move(folder);
        }
    }
    // Each creation pruned the folders behind the newest four before it; the held first one
    // stayed.
    EXPECT_TRUE(fs::exists(made[0] / "f.txt"));
    EXPECT_FALSE(fs::exists(made[1]));
    EXPECT_FALSE(fs::exists(made[2]));
    for (size_t i = 3; i < 8; ++i) {
        EXPECT_TRUE(fs::exists(made[i] / "f.txt")) << i;
    }
    // Once the clipboard holds something else, the old one goes with the next transfer, and
    // whatever else the cache holds stays.
    sized_file(dir.path() / "received-notdir", 1);
    fs::create_directory(dir.path() / "kept-by-user");
    on_clipboard.reset();
    (void)create_received_folder_in(dir.path(), 0).value();
    EXPECT_FALSE(fs::exists(made[0]));
    EXPECT_FALSE(fs::exists(made[3]));
    EXPECT_TRUE(fs::exists(made[4] / "f.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "received-notdir"));
    EXPECT_TRUE(fs::exists(dir.path() / "kept-by-user"));
}

TEST(ReceivedFolder, RefusesACacheThatIsALinkOrUnset) {
    test::TempDir dir;
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "cache");
    auto linked = create_received_folder_in(dir.path() / "cache", 1);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().full(), "Каталог буфера не должен быть ссылкой");
    EXPECT_TRUE(fs::is_empty(dir.path() / "real"));

    // A relative cache variable counts as unset: the default under $HOME is used.
    test::ScopedEnv home("HOME", dir.path().string());
    test::ScopedEnv cache_home("XDG_CACHE_HOME", "relative");
    EXPECT_EQ(clipboard_cache_folder().value(), dir.path() / ".cache/quorvane/clipboard");
    auto made = create_received_folder(0);
    ASSERT_TRUE(made) << made.error().full();
    EXPECT_EQ(made->path().parent_path(), dir.path() / ".cache/quorvane/clipboard");
}

TEST(ReceivedFolder, CreatesEntriesPrivatelyAndRemovesThemUnlessKept) {
    test::TempDir dir;
    fs::path made_path;
    {
        auto folder = create_received_folder_in(dir.path(), 0).value();
        made_path = folder.path();
        ASSERT_TRUE(folder.create_folder("x"));
        ASSERT_TRUE(folder.create_folder("x/sub"));
        auto file = folder.create_file("x/sub/b.bin");
        ASSERT_TRUE(file) << file.error().full();
        ASSERT_EQ(::write(file->get(), "abc", 3), 3);
        EXPECT_EQ(mode_of(made_path / "x"), 0700u);
        EXPECT_EQ(mode_of(made_path / "x/sub/b.bin"), 0600u);

        // Nothing is created over an existing name, through a link, or outside the folder.
        EXPECT_FALSE(folder.create_file("x/sub/b.bin"));
        EXPECT_FALSE(folder.create_folder("x"));
        fs::create_directory_symlink(dir.path(), made_path / "escape");
        auto through_link = folder.create_file("escape/owned");
        ASSERT_FALSE(through_link);
        // The system's error alone: the entry's path is the peer's.
        EXPECT_EQ(through_link.error().full(), os_error_text(ENOTDIR));
        EXPECT_FALSE(folder.create_file("../owned"));
        EXPECT_FALSE(folder.create_folder("x/./y"));
        EXPECT_FALSE(fs::exists(dir.path() / "owned"));
    }
    EXPECT_FALSE(fs::exists(made_path));
    EXPECT_EQ(folder_count(dir.path()), 0u);

    {
        auto folder = create_received_folder_in(dir.path(), 0).value();
        made_path = folder.path();
        ASSERT_TRUE(folder.create_file("kept.txt"));
        ReceivedFolder moved = std::move(folder);
        moved.keep();
    }
    EXPECT_TRUE(fs::exists(made_path / "kept.txt"));
}

}  // namespace
}  // namespace quorvane::os
