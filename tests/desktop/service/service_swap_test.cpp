/*
 * Checks how the service executable is replaced and restored, on real files in a temporary folder.
 * The tests pass in the system's file operations with the sleep swapped for a counter and, where a
 * failure is wanted, the rename swapped for one that refuses chosen moves. After each call they
 * compare file contents and the full list of names in the folder, so a forgotten copy shows up as
 * well as a wrong program.
 */
#include "desktop/service/service_swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order, and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ServiceSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service executable is root's";
        }
        fs::create_directory(folder_);
        std::ofstream(source_) << "new program";
        // Pauses are added up instead of slept, so the waiting tests finish at once and can check
        // the exact time asked for.
        files_.sleep = [this](std::chrono::milliseconds pause) { slept_ += pause; };
    }
    // Makes the rename of `from` fail with `error` the next `times` times.
    void fail_rename(const fs::path& from, int error, int times) {
        // Taken afresh from the system's operations, not from files_, so a second call replaces
        // the earlier failure instead of stacking on it. The refused_ count carries on across
        // calls.
        auto real = system_swap_files().rename;
        files_.rename = [=, this, left = times](const fs::path& a, const fs::path& b) mutable {
            if (a == from && left > 0) {
                --left;
                ++refused_;
                return error;
            }
            return real(a, b);
        };
    }

    test::TempDir dir_;
    fs::path folder_ = dir_.path() / "opt";
    fs::path source_ = dir_.path() / "quorvane";
    fs::path target_ = folder_ / "quorvane-service";
    fs::path previous_ = folder_ / "quorvane-service.previous";
    SwapFiles files_ = system_swap_files();
    std::chrono::milliseconds slept_{0};
    int refused_ = 0;
};

TEST_F(ServiceSwapTest, FirstCopyGoesStraightInRootsAndExecutable) {
    ASSERT_TRUE(replace_service_executable(source_, target_, files_));
    EXPECT_EQ(read_text(target_), "new program");
    struct stat info {};
    ASSERT_EQ(::stat(target_.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so none of them may be
    // set.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"quorvane-service"});
}

TEST_F(ServiceSwapTest, TheFormerExecutableIsKeptAsideAndAStaleOneGoesFirst) {
    std::ofstream(target_) << "old program";
    std::ofstream(previous_) << "older program";
    ASSERT_TRUE(replace_service_executable(source_, target_, files_));
    EXPECT_EQ(read_text(target_), "new program");
    // The stale copy had to give way: what is kept aside is the program that was in place just
    // before this call, not the older one.
    EXPECT_EQ(read_text(previous_), "old program");
    EXPECT_EQ(names_in(folder_),
              (std::vector<std::string>{"quorvane-service", "quorvane-service.previous"}));
}

TEST_F(ServiceSwapTest, ABusyTargetIsWaitedForUpToFiveSeconds) {
    std::ofstream(target_) << "old program";
    fail_rename(target_, EBUSY, 20);  // two seconds of a busy file
    ASSERT_TRUE(replace_service_executable(source_, target_, files_));
    EXPECT_EQ(read_text(target_), "new program");
    // Twenty refusals for 2000 ms means a pause of 100 ms after each one.
    EXPECT_EQ(slept_, std::chrono::milliseconds(2000));

    // Busy for longer: the target stays as it was and no copy is left.
    std::ofstream(source_) << "newest program";
    // At 100 ms a try, 1000 refusals would last 100 s, far beyond the wait, so the replacement has
    // to give up.
    fail_rename(target_, EBUSY, 1000);
    const auto replaced = replace_service_executable(source_, target_, files_);
    ASSERT_FALSE(replaced);
    // 16 is EBUSY on Linux; the error number must reach the message.
    EXPECT_NE(replaced.error().full().find("(код 16)"), std::string::npos);
    EXPECT_EQ(read_text(target_), "new program");
    // The former copy was dropped before the wait began; the working target stays.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"quorvane-service"});
}

TEST_F(ServiceSwapTest, AFailedRenameIntoPlacePutsTheFormerOneBack) {
    std::ofstream(target_) << "old program";
    auto real = system_swap_files().rename;
    files_.rename = [&](const fs::path& from, const fs::path& to) {
        // Refuses just the move of the fresh copy into place. Moving the former executable back
        // has another source name, so it goes through the real rename and the recovery can work.
        return to == target_ && from.extension() == ".new" ? EIO : real(from, to);
    };
    ASSERT_FALSE(replace_service_executable(source_, target_, files_));
    EXPECT_EQ(read_text(target_), "old program");
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"quorvane-service"});
    // Another error than a busy file is not retried.
    fail_rename(target_, EACCES, 1);
    ASSERT_FALSE(replace_service_executable(source_, target_, files_));
    EXPECT_EQ(refused_, 1);
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"quorvane-service"});
}

TEST_F(ServiceSwapTest, RestorePutsTheFormerBackAndRefusesLinks) {
    std::ofstream(target_) << "new program";
    // With no former copy to restore, the call succeeds and leaves the target alone.
    ASSERT_TRUE(restore_previous_service_exe(target_, files_));
    EXPECT_EQ(read_text(target_), "new program");

    std::ofstream(previous_) << "old program";
    ASSERT_TRUE(restore_previous_service_exe(target_, files_));
    EXPECT_EQ(read_text(target_), "old program");
    // The former copy is moved, not duplicated, so its name is gone afterwards.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"quorvane-service"});

    // The link leads to the genuine target, yet it is still refused: being a link is enough,
    // wherever it points.
    fs::create_symlink(target_, previous_);
    const auto restored = restore_previous_service_exe(target_, files_);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().full(), previous_.string() + " — ссылка; установка остановлена");
}

}  // namespace
}  // namespace quorvane::service
