/*
 * Checks how a new build takes the place of the program file, and how download progress is
 * printed. The fixture puts an old program into a temporary folder, and install() hands the new
 * bytes to install_update through a FaultyUpdateFiles that can fail a chosen call with a chosen
 * errno. The outcome is judged by file contents, the mode and the exact names left in the folder.
 * The progress test needs no fixture: it feeds byte counts to DownloadProgress and compares the
 * text given to its callback.
 */
#include "desktop/update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/update/progress.h"
#include "desktop/update_paths.h"
#include "support/desktop/faulty_update_files.h"
#include "support/temp_dir.h"

namespace quorvane::update {
namespace {

using test::FaultyUpdateFiles;
using Operation = FaultyUpdateFiles::Operation;

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class ProgramReplacement : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = dir_.path() / "quorvane";
        std::ofstream(program_) << "old build";
    }
    Status install(UpdateFiles& files) {
        return install_update(
            program_, std::span(reinterpret_cast<const uint8_t*>(new_.data()), new_.size()), files);
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
            names.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order; sorting lets the names be compared with a
        // literal list.
        std::ranges::sort(names);
        return names;
    }

    test::TempDir dir_;
    std::filesystem::path program_;
    std::string new_ = "new build";
};

TEST_F(ProgramReplacement, PutsTheVerifiedBytesInPlaceAndKeepsTheOldBeside) {
    // A leftover from an earlier update must not block this one: its text has to give way to "old
    // build".
    std::ofstream(old_exe_path(program_)) << "from an earlier update";
    FaultyUpdateFiles files;
    ASSERT_TRUE(install(files));
    EXPECT_EQ(read_file(program_), "new build");
    EXPECT_EQ(read_file(old_exe_path(program_)), "old build");
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type. The old file
    // was created without execute bits, so 0755 cannot have been copied from it.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(folder(), (std::vector<std::string>{"quorvane", "quorvane.old"}));
}

TEST_F(ProgramReplacement, FailuresLeaveTheProgramAndNoStrayFile) {
    const std::string denied = "В папку " + dir_.path().string() +
                               " нельзя писать без прав администратора — перенесите Quorvane в "
                               "свою папку, например на рабочий стол";
    struct Case {
        Operation operation;
        // Counts calls of that operation from 1. EACCES gives the "denied" text when writing the
        // new file but the plain text with code 13 at the second rename, so the message depends on
        // the step as well as on the errno.
        int nth;
        int error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Operation::WriteNew, 1, EACCES, denied},
        {Operation::WriteNew, 1, EROFS, denied},
        {Operation::WriteNew, 1, ENOSPC,
         "не удалось заменить программу: на диске не осталось места (код 28)"},
        {Operation::Rename, 1, EPERM, denied},
        {Operation::Rename, 1, EBUSY,
         "не удалось заменить программу: устройство или ресурс заняты (код 16)"},
        // The new file cannot take the program's place: the old one is put back.
        {Operation::Rename, 2, EACCES, "не удалось заменить программу: доступ запрещён (код 13)"},
    };
    for (const auto& c : cases) {
        // A new double for each case keeps faults and call counts apart. The folder is shared, so
        // each case relies on the one before having left the old program alone in it.
        FaultyUpdateFiles files;
        files.fail_at(c.operation, c.nth, c.error);
        EXPECT_EQ(install(files).error().full(), c.message);
        EXPECT_EQ(read_file(program_), "old build") << c.message;
        EXPECT_EQ(folder(), std::vector<std::string>{"quorvane"}) << c.message;
    }
}

TEST(DownloadProgressLine, PrintsOnlyWhenThePercentChanges) {
    std::string printed;
    DownloadProgress progress([&](std::string_view text) { printed += text; });
    progress(0, 0);
    // 10 of 1000 is 1%. 19 of 1000 is still 1% after rounding down and prints nothing; 20 of 1000
    // is 2% and prints again.
    progress(10, 1000);
    progress(19, 1000);
    progress(20, 1000);
    progress(1000, 1000);
    EXPECT_EQ(printed,
              "\rСкачивается: 0%   \rСкачивается: 1%   \rСкачивается: 2%   "
              "\rСкачивается: 100%   ");
    std::string zero_total;
    DownloadProgress counted_as_one([&](std::string_view text) { zero_total += text; });
    // A total of zero is taken as 1, which avoids a division by zero: 1 of 1 gives 100%, and 0 of
    // 0 above gives 0%.
    counted_as_one(1, 0);
    EXPECT_EQ(zero_total, "\rСкачивается: 100%   ");
}

}  // namespace
}  // namespace quorvane::update
