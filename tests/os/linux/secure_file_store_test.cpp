/*
 * Exercises the file-writing, folder-rights and reading calls on real files, links, FIFOs and
 * pipes, then checks the outcome by looking at the disk again with lstat, a plain read and a
 * folder listing. The fixture gives a test its own temporary folder and one target path in it, and
 * skips without root, since the cases hand files to uid 65534 and expect root as the default
 * owner. The bounded read at the end works on a pipe and stands outside the fixture, so it runs
 * for an ordinary user too.
 */
#include "os/linux/secure_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The same number as the owner text "65534" passed below, so what stat reports can be compared
// with what was asked for.
constexpr uid_t kNobody = 65534;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link as the link itself, not what it points to. When it fails, the zeroed struct
// still comes back and its st_uid of 0 looks like root, so read the lstat failure before the ones
// that follow it.
struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Only the target itself may be left in the folder: no temporary file, ever.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no fixed order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

class SecureFileStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "giving files to another user needs root";
        }
    }
    test::TempDir dir_;
    // Must stay declared after dir_, because its initialiser calls dir_.path() and members are
    // built in declaration order.
    fs::path target_ = dir_.path() / "system-host.bin";
};

TEST_F(SecureFileStoreTest, CreatesThenReplacesWholeWithOwnerAndPrivateMode) {
    ASSERT_TRUE(write_file_secure(target_, bytes_of("first"), std::nullopt));
    EXPECT_EQ(read_text(target_), "first");
    EXPECT_EQ(stat_of(target_).st_uid, 0u);
    // The mask drops the file type but keeps setuid, setgid and sticky, so equality with 0600 also
    // proves those are off.
    EXPECT_EQ(stat_of(target_).st_mode & 07777, 0600u);

    // Shorter than the content before it: overwriting in place without truncating would leave
    // "2irst".
    ASSERT_TRUE(write_file_secure(target_, bytes_of("2"), std::string("65534")));
    EXPECT_EQ(read_text(target_), "2");
    EXPECT_EQ(stat_of(target_).st_uid, kNobody);
    EXPECT_EQ(stat_of(target_).st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"system-host.bin"});
}

TEST_F(SecureFileStoreTest, LinksAreRefusedAndLeftAlone) {
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::create_directory(elsewhere);
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the link is tried.
    std::ofstream(elsewhere / "victim") << "keep";

    // A link at the target.
    fs::create_symlink(elsewhere / "victim", target_);
    auto written = write_file_secure(target_, bytes_of("x"), std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().full(), target_.string() + " — ссылка; установка остановлена");
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(read_text(elsewhere / "victim"), "keep");

    // A link at the folder.
    const fs::path linked_folder = dir_.path() / "data";
    // Here the file name itself is new and only its folder is a link, so checking the target alone
    // would miss it. The listing below shows that nothing was created behind the link.
    fs::create_directory_symlink(elsewhere, linked_folder);
    written = write_file_secure(linked_folder / "status.json", bytes_of("x"), std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().full(), linked_folder.string() + " — ссылка; установка остановлена");
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"victim"});

    // A missing folder is no link: the create fails with the system's text.
    written = write_file_secure(dir_.path() / "missing" / "x.json", bytes_of("x"), std::nullopt);
    ASSERT_FALSE(written);
    // Code 2 is ENOENT.
    EXPECT_NE(written.error().full().find("(код 2)"), std::string::npos) << written.error().full();
    // "x.json" has an empty parent path and "/" an empty file name, so neither gives both a folder
    // and a file to create in it.
    EXPECT_FALSE(write_file_secure("x.json", bytes_of("x"), std::nullopt));
    EXPECT_EQ(write_file_secure("/", bytes_of("x"), std::nullopt).error().full(), "папка настроек");
}

TEST_F(SecureFileStoreTest, OwnerTextsOutsideTheUserIdFormAreRefusedAndLeaveNothing) {
    std::ofstream(target_) << "old";
    // 4294967295 fits in 32 bits but equals uid_t(-1), which chown takes as "leave the owner as it
    // is"; 12345678901 does not fit at all. A lenient strtoul would read "S-1-5-18" as 0, which is
    // root, "12a" as 12 and " 1" as 1.
    for (const char* owner : {"", "S-1-5-18", "12a", "-1", "4294967295", "12345678901", " 1"}) {
        auto written = write_file_secure(target_, bytes_of("new"), std::string(owner));
        ASSERT_FALSE(written) << owner;
        EXPECT_EQ(written.error().full(), "SID владельца") << owner;
    }
    EXPECT_EQ(read_text(target_), "old");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"system-host.bin"});
    // The highest id accepted, one below the reserved 4294967295.
    EXPECT_EQ(parse_owner_text("4294967294"), uid_t{4294967294u});
    EXPECT_EQ(parse_owner_text("0"), uid_t{0});
}

TEST_F(SecureFileStoreTest, FoldersStayRootsAndLendTheOwnerOnlyTheRightToAdd) {
    const fs::path folder = dir_.path() / "data";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_TRUE(secure_path_acl(folder, std::nullopt, true));
    EXPECT_EQ(stat_of(folder).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(folder).st_uid, 0u);

    ASSERT_TRUE(secure_path_acl(folder, std::string("65534"), true));
    // The group may enter and add entries, while the sticky bit keeps it from deleting or renaming
    // those of others. The folder's uid stays 0, since an owner could simply chmod it.
    EXPECT_EQ(stat_of(folder).st_mode & 07777, 01770u);
    EXPECT_EQ(stat_of(folder).st_uid, 0u);
    EXPECT_EQ(stat_of(folder).st_gid, 65534u);

    const fs::path link = dir_.path() / "link";
    fs::create_directory_symlink(folder, link);
    EXPECT_FALSE(secure_path_acl(link, std::nullopt, true));
    EXPECT_EQ(stat_of(folder).st_gid, 65534u);
}

TEST_F(SecureFileStoreTest, RacingWritersEachLandWhole) {
    const std::string a(200000, 'a');
    const std::string b(200000, 'b');
    for (int round = 0; round < 20; ++round) {
        bool ok_a = false;
        bool ok_b = false;
        // Each thread sets a flag of its own, and both are joined before the flags and the file
        // are read.
        std::thread first([&] { ok_a = bool(write_file_secure(target_, bytes_of(a), {})); });
        std::thread second([&] { ok_b = bool(write_file_secure(target_, bytes_of(b), {})); });
        first.join();
        second.join();
        EXPECT_TRUE(ok_a && ok_b);
        const std::string content = read_text(target_);
        EXPECT_TRUE(content == a || content == b);
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"system-host.bin"});
}

TEST_F(SecureFileStoreTest, OwnedReadTrustsOnlyTheOwner) {
    // An O_PATH descriptor cannot be read itself; it only serves as the base for opening names
    // below it.
    const int folder = ::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // Missing, Foreign and TooLarge come back as states of a successful result, so an error here
    // is a real failure. ASSERT cannot be used in a lambda that returns a value.
    const auto read = [&](const char* name, uid_t owner, size_t limit = 100) {
        auto result = read_owned_file(folder, name, owner, limit);
        EXPECT_TRUE(result) << result.error().full();
        return *result;
    };
    EXPECT_EQ(read("none.json", 1000).state, OwnedFileRead::State::Missing);

    std::ofstream(dir_.path() / "root.json") << "{}";
    EXPECT_EQ(read("root.json", 0).state, OwnedFileRead::State::Read);
    EXPECT_EQ(read("root.json", 0).content, "{}");
    // The content is 2 bytes: a limit of 1 refuses it, a limit of 2 is just enough.
    EXPECT_EQ(read("root.json", 0, 1).state, OwnedFileRead::State::TooLarge);
    EXPECT_EQ(read("root.json", 0, 2).state, OwnedFileRead::State::Read);
    // Root's file is not the user's: in a user's folder it is one the user linked there.
    EXPECT_EQ(read("root.json", kNobody).state, OwnedFileRead::State::Foreign);

    std::ofstream(dir_.path() / "user.json") << "{}";
    ASSERT_EQ(::chown((dir_.path() / "user.json").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(read("user.json", kNobody).state, OwnedFileRead::State::Read);
    EXPECT_EQ(read("user.json", 1000).state, OwnedFileRead::State::Foreign);
    EXPECT_EQ(read("user.json", 0).state, OwnedFileRead::State::Foreign);

    // Link and target both belong to root, so it is being a link that makes it Foreign.
    fs::create_symlink(dir_.path() / "root.json", dir_.path() / "link.json");
    EXPECT_EQ(read("link.json", 0).state, OwnedFileRead::State::Foreign);
    ::mkfifo((dir_.path() / "fifo.json").c_str(), 0600);
    // The FIFO has the right owner too, but the wrong kind. Nobody opens its other end, so a
    // blocking open for reading would hang here.
    EXPECT_EQ(read("fifo.json", 0).state, OwnedFileRead::State::Foreign);
    ::close(folder);
}

// A bounded read holds at most one byte past its limit, whatever the limit: a file exactly at
// it is whole, one byte more is refused, and "no limit" (SIZE_MAX) reads everything.
TEST(ReadUpTo, TheLimitHoldsAtItsBoundaryAndSizeMaxMeansNone) {
    const std::string text(20000, 'q');  // more than one read's buffer
    struct Case {
        size_t limit;
        bool whole;
    };
    // With SIZE_MAX, a plain limit + 1 would wrap to 0 and turn "no limit" into "nothing".
    for (const Case c :
         {Case{20000, true}, Case{19999, false}, Case{0, false}, Case{SIZE_MAX, true}}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // Closing the write end is what gives the reader its end of file. The 20000 bytes fit in a
        // pipe's default buffer, so the writer finishes even when the reader stops early; a text
        // larger than that buffer could block it and hang the join.
        std::thread writer([&] {
            (void)::write(ends[1], text.data(), text.size());
            ::close(ends[1]);
        });
        auto read = read_up_to(ends[0], c.limit);
        writer.join();
        ::close(ends[0]);
        ASSERT_TRUE(read) << read.error().full();
        EXPECT_EQ(read->has_value(), c.whole) << c.limit;
        if (c.whole) {
            EXPECT_EQ(**read, text) << c.limit;
        }
    }
}

}  // namespace
}  // namespace quorvane::os
