#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "os/linux/received_folder.h"
#include "support/log_capture.h"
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

// Runs `body` in a child that, when root, gives up reading past file modes (as any user's
// process reads), and returns what `body` found wrong ("" when nothing).
std::string in_child_without_root_reads(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2]{};
            if (::syscall(SYS_capget, &header, caps) != 0) {
                ::_exit(1);
            }
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                caps[cap / 32].effective &= ~(1u << (cap % 32));
            }
            if (::syscall(SYS_capset, &header, caps) != 0) {
                ::_exit(1);
            }
        }
        const std::string found = body();
        (void)!::write(report[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string found;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) {
        found.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child failed";
    }
    return found;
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

// Whoever can write into the cache may put anything under a marker's name. Only a regular
// file marks a folder: the next transfer neither waits on a FIFO nor follows a link out of the
// cache, and a folder beside a false marker, in use on the clipboard, stays.
TEST(ReceivedFolder, OnlyARegularFileUnderAMarkersNameMarksItsFolder) {
    test::TempDir dir;
    const fs::path cache = dir.path() / "c";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(cache);
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "precious") << "keep me";

    struct Planted {
        std::string folder;
        std::function<void(const fs::path&)> plant;
    };
    const std::vector<Planted> planted = {
        {"received-FIFO00", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"received-SOCK00",
         [](const fs::path& at) {
             UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(at.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, at.c_str());
             ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                       0);
         }},
        {"received-FILE00",
         [&](const fs::path& at) { fs::create_symlink(outside / "precious", at); }},
        {"received-DIR000", [&](const fs::path& at) { fs::create_directory_symlink(outside, at); }},
        {"received-FOLDER",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "inside") << "x";
         }},
    };
    std::vector<UniqueFd> in_use;
    for (const Planted& entry : planted) {
        fs::create_directory(cache / entry.folder);
        std::ofstream(cache / entry.folder / "f.txt") << "on the clipboard";
        in_use.emplace_back(::open((cache / entry.folder).c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_EQ(::flock(in_use.back().get(), LOCK_SH), 0);
        entry.plant(cache / (entry.folder + ".partial"));
    }
    // A true marker that no receiver holds any more: its folder goes.
    fs::create_directory(cache / "received-ORPHAN");
    std::ofstream(cache / "received-ORPHAN" / "part.bin") << "half";
    std::ofstream(cache / "received-ORPHAN.partial").close();

    // The transfer runs in a child that an alarm ends, so that a transfer that waits for ever
    // fails the test instead of holding it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        auto folder = create_received_folder_in(cache, 0);
        if (!folder || !folder->create_file("small.txt")) {
            ::_exit(1);
        }
        folder->keep();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the transfer waited until the alarm" : "the transfer failed");

    std::ifstream precious(outside / "precious");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(precious), {}), "keep me");
    EXPECT_TRUE(fs::is_directory(outside / "sub"));
    for (const Planted& entry : planted) {
        EXPECT_TRUE(fs::exists(cache / entry.folder / "f.txt")) << entry.folder;
    }
    EXPECT_FALSE(fs::exists(cache / "received-ORPHAN"));
    EXPECT_FALSE(fs::exists(cache / "received-ORPHAN.partial"));
    size_t received = 0;
    for (const auto& entry : fs::directory_iterator(cache)) {
        received += fs::exists(entry.path() / "small.txt") ? 1 : 0;
    }
    EXPECT_EQ(received, 1u);
}

// Another process of the same user (the window's host beside a viewer session) drops its
// own transfer folders, deep ones with long names as peers send them, while this one opens
// folders: what vanished during the walk counts nothing, and no opening fails or warns.
TEST(ReceivedFolder, AnotherProcessDroppingItsTransfersFailsNoOpening) {
    test::TempDir dir;
    const fs::path cache = dir.path() / "cache";
    ASSERT_NE(test::log_capture(), nullptr);
    (void)test::log_capture()->take();
    auto* dropped = static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>),
                                                          PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(dropped, MAP_FAILED);
    new (dropped) std::atomic<int>(0);

    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const std::string name(200, 'Z');
        while (true) {
            {
                auto folder = create_received_folder_in(cache, 0);
                if (!folder) {
                    ::_exit(1);
                }
                std::string relative = name;
                for (int depth = 0; depth < 9; ++depth) {
                    (void)folder->create_folder(relative);
                    (void)folder->create_file(relative + "/f");
                    relative += "/" + name;
                }
            }  // unkept: removed with everything in it
            dropped->fetch_add(1);
        }
    }
    while (dropped->load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int failed = 0;
    std::string first_failure;
    constexpr int kOpenings = 5000;
    for (int i = 0; i < kOpenings; ++i) {
        auto folder = create_received_folder_in(cache, 0);
        if (!folder) {
            if (failed++ == 0) {
                first_failure = folder.error().full();
            }
        }
    }
    const int dropped_meanwhile = dropped->load();
    ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
    ::munmap(dropped, sizeof(std::atomic<int>));

    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_GT(dropped_meanwhile, 100) << "the other process dropped its folders meanwhile";
    EXPECT_TRUE(test::log_capture()->take().empty());
}

// A folder of the cache that cannot be read (made unreadable, or a descriptor shortage) is
// left out of the count: every transfer still gets its folder, and the log says it once.
TEST(ReceivedFolder, AnUnreadableFolderInTheCacheFailsNoTransferAndWarnsOnce) {
    test::TempDir dir;
    const fs::path cache = dir.path() / "cache";
    fs::create_directories(cache / "locked/inner");
    sized_file(cache / "locked/inner/big", 1'000'000);
    fs::permissions(cache / "locked", fs::perms::none);
    ASSERT_NE(test::log_capture(), nullptr);
    (void)test::log_capture()->take();

    const std::string found = in_child_without_root_reads([&]() -> std::string {
        for (int i = 0; i < 5; ++i) {
            auto folder = create_received_folder_in(cache, 0);
            if (!folder) {
                return "transfer " + std::to_string(i) + ": " + folder.error().full();
            }
        }
        // The strict measure names the system's error alone.
        auto whole = disk_cost(cache);
        if (whole || whole.error().full() != os_error_text(EACCES)) {
            return "disk_cost: " + (whole ? std::string("no error") : whole.error().full());
        }
        const auto records = test::log_capture()->take();
        if (records.size() != 1 || records[0].level != LogLevel::Warn ||
            records[0].message != "кэш буфера " + cache.string() +
                                      " измерен не полностью: " + os_error_text(EACCES)) {
            std::string text = std::to_string(records.size()) + " records:";
            for (const auto& record : records) {
                text += "\n" + record.message;
            }
            return text;
        }
        return "";
    });
    fs::permissions(cache / "locked", fs::perms::owner_all);
    EXPECT_EQ(found, "");
}

}  // namespace
}  // namespace quorvane::os
