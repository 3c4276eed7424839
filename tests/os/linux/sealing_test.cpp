#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "os/linux/sealing.h"
#include "support/temp_dir.h"

namespace quorvane::os {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class SealingTest : public ::testing::Test {
  protected:
    SealingKeyFolders folders_in(const test::TempDir& dir) const {
        // The machine key belongs to this test's user, so the tests run without root.
        return {dir.path() / "config" / "quorvane", dir.path() / "machine", ::geteuid()};
    }
    std::filesystem::path user_key() const { return folders_.user / "seal.key"; }
    std::filesystem::path machine_key() const { return folders_.machine / "seal.key"; }

    test::TempDir dir_;
    SealingKeyFolders folders_ = folders_in(dir_);
};

TEST_F(SealingTest, RoundTripInBothScopes) {
    for (const auto scope : {SealScope::User, SealScope::Machine}) {
        for (const Bytes& data : {bytes_of("постоянный пароль"), Bytes{}, Bytes(100000, 0xA5)}) {
            auto sealed = protect_data(data, scope, folders_);
            ASSERT_TRUE(sealed) << sealed.error().full();
            EXPECT_EQ(sealed->size(), data.size() + 2 + 24 + 16);
            auto opened = unprotect_data(*sealed, folders_);
            ASSERT_TRUE(opened) << opened.error().full();
            EXPECT_EQ(*opened, data);
        }
    }
    // Two sealings of the same bytes differ (fresh nonce each time).
    EXPECT_NE(*protect_data(bytes_of("x"), SealScope::User, folders_),
              *protect_data(bytes_of("x"), SealScope::User, folders_));
}

TEST_F(SealingTest, KeyFilesAndFoldersArePrivate) {
    ASSERT_TRUE(protect_data(bytes_of("a"), SealScope::User, folders_));
    ASSERT_TRUE(protect_data(bytes_of("a"), SealScope::Machine, folders_));
    EXPECT_EQ(mode_of(folders_.user), 0700);
    EXPECT_EQ(mode_of(user_key()), 0600);
    EXPECT_EQ(mode_of(machine_key()), 0600);
    EXPECT_EQ(std::filesystem::file_size(user_key()), 32u);
    // The two scopes have different keys.
    EXPECT_FALSE(unprotect_data(*protect_data(bytes_of("a"), SealScope::User, folders_),
                                SealingKeyFolders{folders_.machine, folders_.user, ::geteuid()}));
    // No temporary file is left beside the keys.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.user)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(SealingTest, DamagedBlobsAreRefused) {
    const Bytes data = bytes_of("секрет");
    const Bytes sealed = *protect_data(data, SealScope::User, folders_);
    // Every byte matters: header, nonce, tag and cipher text.
    for (size_t i = 0; i < sealed.size(); ++i) {
        Bytes damaged = sealed;
        damaged[i] ^= 0x01;
        auto opened = unprotect_data(damaged, folders_);
        ASSERT_FALSE(opened) << "byte " << i;
        EXPECT_TRUE(opened.error().full().starts_with("не удалось расшифровать: "))
            << opened.error().full();
    }
    for (const size_t length : {size_t{0}, size_t{1}, size_t{41}, sealed.size() - 1}) {
        EXPECT_FALSE(unprotect_data(std::span(sealed).first(length), folders_)) << length;
    }
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(unprotect_data(longer, folders_));
}

TEST_F(SealingTest, AnotherKeyCannotUnseal) {
    test::TempDir other_dir;
    const auto other = folders_in(other_dir);
    const Bytes sealed = *protect_data(bytes_of("секрет"), SealScope::User, folders_);
    ASSERT_TRUE(protect_data(bytes_of("создаёт ключ"), SealScope::User, other));
    auto opened = unprotect_data(sealed, other);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().full(),
              "не удалось расшифровать: данные повреждены или запечатаны другим ключом");

    // Without any key there is nothing to unseal with, and no key is made for it.
    test::TempDir empty_dir;
    const auto empty = folders_in(empty_dir);
    EXPECT_FALSE(unprotect_data(sealed, empty));
    EXPECT_FALSE(std::filesystem::exists(empty.user / "seal.key"));
}

TEST_F(SealingTest, UnsafeKeyFilesAreRefused) {
    const Bytes sealed = *protect_data(bytes_of("секрет"), SealScope::User, folders_);

    ASSERT_EQ(::chmod(user_key().c_str(), 0640), 0);
    auto readable = unprotect_data(sealed, folders_);
    ASSERT_FALSE(readable);
    EXPECT_NE(readable.error().full().find("доступен другим пользователям"), std::string::npos);
    EXPECT_FALSE(protect_data(bytes_of("b"), SealScope::User, folders_));  // not replaced
    ASSERT_EQ(::chmod(user_key().c_str(), 0600), 0);
    EXPECT_TRUE(unprotect_data(sealed, folders_));

    // A key behind a symbolic link is not followed.
    const auto moved = dir_.path() / "moved.key";
    std::filesystem::rename(user_key(), moved);
    std::filesystem::create_symlink(moved, user_key());
    EXPECT_FALSE(unprotect_data(sealed, folders_));
    std::filesystem::remove(user_key());
    std::filesystem::rename(moved, user_key());

    // A key of the wrong size is refused.
    std::filesystem::resize_file(user_key(), 31);
    auto short_key = unprotect_data(sealed, folders_);
    ASSERT_FALSE(short_key);
    EXPECT_NE(short_key.error().full().find("31 байт"), std::string::npos);
}

TEST_F(SealingTest, MachineKeyMayBeGroupReadableButNotWorldReadable) {
    const Bytes sealed = *protect_data(bytes_of("система"), SealScope::Machine, folders_);
    ASSERT_EQ(::chmod(machine_key().c_str(), 0640), 0);
    EXPECT_TRUE(unprotect_data(sealed, folders_));
    ASSERT_EQ(::chmod(machine_key().c_str(), 0604), 0);
    EXPECT_FALSE(unprotect_data(sealed, folders_));
    ASSERT_EQ(::chmod(machine_key().c_str(), 0660), 0);
    EXPECT_FALSE(unprotect_data(sealed, folders_));
}

TEST_F(SealingTest, OnlyTheOwnerCreatesTheMachineKey) {
    SealingKeyFolders foreign = folders_;
    foreign.machine_owner = ::geteuid() + 1;
    auto sealed = protect_data(bytes_of("x"), SealScope::Machine, foreign);
    ASSERT_FALSE(sealed);
    EXPECT_TRUE(sealed.error().full().starts_with("не удалось зашифровать: "));
    EXPECT_FALSE(std::filesystem::exists(machine_key()));

    // A key that exists but belongs to someone else is not trusted either.
    ASSERT_TRUE(protect_data(bytes_of("x"), SealScope::Machine, folders_));
    EXPECT_FALSE(protect_data(bytes_of("x"), SealScope::Machine, foreign));
}

// A key folder the caller opened: blobs name its scope, and only that scope opens with it.
TEST_F(SealingTest, AKeyFolderOpensOnlyBlobsOfItsScope) {
    const auto path = dir_.path() / "owner";
    std::filesystem::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const SealKeyFolder owner{fd.get(), ::geteuid(), SealScope::Owner, path};
    const Bytes sealed = *protect_data(bytes_of("настройки"), owner);
    EXPECT_EQ(sealed_scope(sealed), SealScope::Owner);
    EXPECT_EQ(mode_of(path / "seal.key"), 0600);
    EXPECT_EQ(*unprotect_data(sealed, owner), bytes_of("настройки"));

    SealKeyFolder as_user = owner;
    as_user.scope = SealScope::User;
    EXPECT_EQ(unprotect_data(sealed, as_user).error().full(),
              "не удалось расшифровать: данные запечатаны ключом другой области");
    EXPECT_FALSE(unprotect_data(*protect_data(bytes_of("x"), SealScope::User, folders_), owner));
    // Without a folder there is no owner key to use.
    EXPECT_FALSE(unprotect_data(sealed));

    // A FIFO in the key's place is refused at once rather than waited on.
    std::filesystem::remove(path / "seal.key");
    ASSERT_EQ(::mkfifo((path / "seal.key").c_str(), 0600), 0);
    auto opened = unprotect_data(sealed, owner);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().full().find("не обычный файл"), std::string::npos)
        << opened.error().full();
}

// Root seals for a folder it gave to its owner: the key it makes is the owner's.
TEST_F(SealingTest, RootMakesTheKeyOfAnotherUsersFolderForThatUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a key to another user is root's";
    }
    const auto path = dir_.path() / "owner";
    std::filesystem::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), 61000, 61000), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const SealKeyFolder owner{fd.get(), 61000, SealScope::Owner, path};
    const Bytes sealed = *protect_data(bytes_of("настройки"), owner);
    struct stat info {};
    ASSERT_EQ(::lstat((path / "seal.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 61000u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(unprotect_data(sealed, owner));
    // A key that is not the folder owner's is not trusted.
    ASSERT_EQ(::chown((path / "seal.key").c_str(), 61001, 61001), 0);
    EXPECT_FALSE(unprotect_data(sealed, owner));
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
pid_t spawn(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body() ? 0 : 1);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SealingTest, ProcessesStartingTogetherShareOneKey) {
    // Several processes seal at once with no key yet; each writes its blob, and every blob
    // must unseal with the key that stays.
    constexpr int kProcesses = 8;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(spawn([&, i] {
            auto sealed =
                protect_data(bytes_of("секрет " + std::to_string(i)), SealScope::User, folders_);
            if (!sealed) {
                return false;
            }
            std::ofstream out(dir_.path() / ("blob" + std::to_string(i)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(sealed->data()),
                      static_cast<std::streamsize>(sealed->size()));
            return static_cast<bool>(out);
        }));
    }
    for (const pid_t child : children) {
        EXPECT_EQ(wait_for(child), 0);
    }
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(dir_.path() / ("blob" + std::to_string(i)), std::ios::binary);
        const Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto opened = unprotect_data(blob, folders_);
        ASSERT_TRUE(opened) << i << ": " << opened.error().full();
        EXPECT_EQ(*opened, bytes_of("секрет " + std::to_string(i)));
    }

    // A later process reads the same key.
    const Bytes sealed = *protect_data(bytes_of("родитель"), SealScope::User, folders_);
    EXPECT_EQ(wait_for(spawn([&] {
                  auto opened = unprotect_data(sealed, folders_);
                  return opened && *opened == bytes_of("родитель");
              })),
              0);
}

}  // namespace
}  // namespace quorvane::os
