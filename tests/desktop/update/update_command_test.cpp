/*
 * Runs the update command inside the test process against a local release site, from the catalogue
 * request to the replaced program file. The fixture holds an old program in a temporary folder,
 * and run() collects the command's two output streams in out_ and err_. A test first changes what
 * the site answers or which file operation fails, then runs the command and compares the printed
 * text or the returned error. Where no update may happen, expect_untouched() checks that the
 * program's folder is as it was.
 */
#include "desktop/update/update_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/runtime.h"
#include "desktop/update_paths.h"
#include "support/desktop/faulty_update_files.h"
#include "support/net/local_release_site.h"
#include "support/net/release_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::update {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The whole of standard output for a finished update. The first line alone is what --check prints;
// the second belongs to a completed replacement.
const std::string kDone =
    "Вышла версия 0.2.45: Новая сборка\nГотово: при следующем запуске будет версия 0.2.45\n";

class UpdateCommand : public ::testing::Test {
  protected:
    UpdateCommand() : release_("0.2.45", "quorvane-0.2.45", std::string(100000, 'n') + "new") {
        program_ = dir_.path() / "bin" / "quorvane";
        // Only the program's folder is made here. The download folder is left for the command to
        // create, so its permissions can be checked afterwards.
        std::filesystem::create_directories(program_.parent_path());
        std::ofstream(program_) << "old build";
        downloads_ = dir_.path() / "update";
    }

    Status run(std::vector<std::string> args = {"update"}) {
        // The callbacks append, so a test that runs the command more than once must clear out_
        // itself. Faults have to be set in files_ before the call.
        UpdateCommandIo io{[this](std::string_view text) { out_ += text; },
                           [this](std::string_view text) { err_ += text; }, program_, downloads_,
                           &files_};
        // Blocks until the command has finished, so the callbacks and the references they capture
        // stay valid throughout, and the output is read only after the last write.
        return runtime_.block_on(update_command(std::move(args), release_.site(), std::move(io)));
    }
    // Nothing changed: the old program alone in its folder.
    void expect_untouched(const std::string& context) {
        EXPECT_EQ(read_file(program_), "old build") << context;
        EXPECT_FALSE(std::filesystem::exists(old_exe_path(program_))) << context;
        // Counting entries also catches a stray file under a name the test does not know, such as
        // a temporary copy of the new build.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(program_.parent_path())) {
            ++files;
        }
        EXPECT_EQ(files, 1u) << context;
    }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    quorvane::test::TempDir dir_;
    net::test::LocalReleaseSite release_;
    test::FaultyUpdateFiles files_;
    std::filesystem::path program_;
    std::filesystem::path downloads_;
    std::string out_;
    std::string err_;
};

TEST_F(UpdateCommand, DownloadsVerifiesAndReplacesTheProgram) {
    ASSERT_TRUE(run()) << err_;
    EXPECT_EQ(out_, kDone);
    EXPECT_TRUE(err_.starts_with("\rСкачивается: ")) << err_;
    // Progress goes to the error stream, which keeps standard output to the result lines. The
    // final line break ends the line that each "\r" had been rewriting.
    EXPECT_TRUE(err_.ends_with("\rСкачивается: 100%   \n")) << err_;
    EXPECT_EQ(read_file(program_), release_.build());
    EXPECT_EQ(read_file(old_exe_path(program_)), "old build");
    // The mask leaves the nine read, write and execute bits; the folder must be open to its owner
    // and to nobody else.
    EXPECT_EQ(std::filesystem::status(downloads_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(UpdateCommand, CheckOnlyPrintsTheOffer) {
    // The flag is found although it is not the second word, and the extra "x" does not make the
    // command fail.
    ASSERT_TRUE(run({"update", "x", "--check"}));
    EXPECT_EQ(out_, "Вышла версия 0.2.45: Новая сборка\n");
    EXPECT_EQ(release_.build_requests(), 0u);
    expect_untouched("check");
}

TEST_F(UpdateCommand, NewestOrNoEntryIsNoUpdate) {
    const auto& site = release_.site();
    // Three ways to have no update: no entry at all, an entry with the installed version, and an
    // entry that names a newer version but lacks its other fields.
    for (const std::string& raw :
         std::vector<std::string>{"HTTP/1.1 404 Not Found\r\n\r\n",
                                  net::test::http_ok(net::test::catalogue_answer(
                                      site, "0.2.44", "q", 5, std::string(64, 'a'))),
                                  net::test::http_ok(R"({"version":"0.2.45"})")}) {
        release_.set_catalogue_answer(raw);
        for (const auto& args :
             {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--check"}}) {
            // run() appends to out_, so text from the previous round would break the exact
            // comparison.
            out_.clear();
            ASSERT_TRUE(run(args));
            EXPECT_EQ(out_, "Установлена последняя версия (0.2.44)\n");
        }
    }
}

TEST_F(UpdateCommand, EveryBadAnswerEndsWithItsTextAndChangesNothing) {
    struct Case {
        std::string name;
        std::function<void(net::test::LocalReleaseSite&)> spoil;
        std::string error;
    };
    const std::string mismatch =
        "Скачанный файл не совпал с подписанным списком версий — не ставим. Попробуйте ещё раз";
    const size_t size = release_.build().size();
    std::string other = release_.build();
    // Same length as the real build with only the first byte changed, so a size check cannot tell
    // them apart and the hash has to.
    other[0] = 'X';
    std::string other_list = release_.list();
    // One space before the last character: the list differs from the signed one by a single byte.
    other_list.insert(other_list.size() - 1, " ");
    const std::vector<Case> cases = {
        {"catalogue not found for the build",
         [](auto& r) { r.set_build_answer("HTTP/1.1 404 Not Found\r\n\r\n"); },
         "файла сборки на каталоге нет"},
        {"header without end", [](auto& r) { r.set_build_answer("HTTP/1.1 200 OK\r\n"); },
         "каталог закрыл соединение"},
        {"two lengths, the last wrong",
         [&](auto& r) {
             // The build has 100003 bytes. The headers give 100003 and then 100004, and the body
             // really has 100004; the expected error quotes 100004, so the last header counts.
             r.set_build_answer(
                 fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Length: "
                             "{}\r\n\r\n{}x",
                             size, size + 1, r.build()));
         },
         fmt::format("размер на каталоге {} байт, в списке {}", size + 1, size)},
        {"short body",
         [&](auto& r) {
             // Promises 100003 bytes and sends three, so the connection ends in the middle of the
             // body.
             r.set_build_answer(
                 fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\nabc", size));
         },
         "каталог оборвал файл"},
        {"other bytes", [&](auto& r) { r.set_build_answer(net::test::http_ok(other)); }, mismatch},
        {"wrong signature",
         [&](auto& r) {
             // The list is untouched and the signature well formed, but it is made with a freshly
             // generated key instead of the site's own.
             r.set_signature(net::test::signature_file(net::test::make_release_key(), r.list()));
         },
         "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим"},
        {"list changed after signing",
         [&](auto& r) {
             // The order matters: the signature is made over the list as it stands, and only then
             // is the list swapped for the altered one.
             r.set_signature(net::test::signature_file(r.key(), r.list()));
             r.set_list(other_list);
         },
         "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим"},
        {"list hash differs",
         [&](auto& r) {
             // Version, name and size agree with the catalogue and only the hash differs. The
             // expected error is the disagreement between the two, not a bad signature.
             r.set_list(
                 net::test::version_list("quorvane-0.2.45", "0.2.45", size, std::string(64, 'c')));
         },
         "каталог и подписанный список разошлись"},
    };
    for (const auto& c : cases) {
        // A new site for each case, so one case's spoiled answer cannot reach the next. run()
        // would use release_, hence the command is started directly here.
        net::test::LocalReleaseSite fresh("0.2.45", "quorvane-0.2.45", release_.build());
        c.spoil(fresh);
        UpdateCommandIo io{[this](std::string_view text) { out_ += text; },
                           [this](std::string_view text) { err_ += text; }, program_, downloads_,
                           &files_};
        const Status result =
            runtime_.block_on(update_command({"update"}, fresh.site(), std::move(io)));
        // Stops the test on an unexpected success, since error() may only be read from a failed
        // result.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().full(), c.error) << c.name;
        expect_untouched(c.name);
        // No part file: at most the complete download that the list refused.
        for (const auto& entry : std::filesystem::directory_iterator(downloads_)) {
            EXPECT_EQ(entry.path().filename(), "quorvane-0.2.45") << c.name;
        }
    }
}

TEST_F(UpdateCommand, OversizedBuildIsRefusedBeforeDownload) {
    const auto& site = release_.site();
    // The size is 200 * 1024 * 1024 + 1 bytes. It is refused on the catalogue's figure alone,
    // which the zero build requests below confirm.
    release_.set_catalogue_answer(net::test::http_ok(net::test::catalogue_answer(
        site, "0.2.45", "quorvane-0.2.45", 209715201, std::string(64, 'a'))));
    EXPECT_EQ(run().error().full(), "в каталоге неправдоподобный размер файла");
    EXPECT_EQ(release_.build_requests(), 0u);
    expect_untouched("oversized");
}

TEST_F(UpdateCommand, RefusedReplacementKeepsTheProgram) {
    // The download and its checks succeed here; the first rename then fails, so the new file
    // already written must be removed again.
    files_.fail_at(test::FaultyUpdateFiles::Operation::Rename, 1, EACCES);
    const Status result = run();
    ASSERT_FALSE(result);
    // The message has to name the program's own folder, not the download folder.
    EXPECT_TRUE(result.error().full().starts_with("В папку " + program_.parent_path().string()))
        << result.error().full();
    expect_untouched("rename refused");
}

}  // namespace
}  // namespace quorvane::update
