// The `update` command of the built program against local hosts: the check,
// the replacement of a copy of the program, and the tidy-up at its next start.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "net/catalog/download.h"
#include "support/desktop/run_binary.h"
#include "support/net/local_release_site.h"
#include "support/net/release_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::update {
namespace {

// In one read: the program is large.
std::string read_file(const std::filesystem::path& path) {
    std::string content(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

class UpdateProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        program_ = home_.path() / "bin" / "quorvane";
        std::filesystem::create_directories(program_.parent_path());
        std::filesystem::copy_file(QUORVANE_BINARY, program_);
    }

    // Serves `new_build` as version 0.2.45.
    void offer(std::string new_build,
               net::test::ReleaseHostKind host = net::test::ReleaseHostKind::kGnuTls) {
        new_build_ = std::move(new_build);
        release_ = std::make_unique<net::test::LocalReleaseSite>("0.2.45", "quorvane-0.2.45",
                                                                 new_build_, host);
        env_ = {{"HOME", (home_.path() / "home").string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"QUORVANE_UPDATE_SITE", release_->write_site_file(home_.path()).string()}};
    }

    test::ProgramRun run(const std::vector<std::string>& args) {
        return test::run_program(program_.string(), args, env_);
    }

    test::TempDir home_;
    std::filesystem::path program_;
    std::string new_build_;
    std::unique_ptr<net::test::LocalReleaseSite> release_;
    std::map<std::string, std::string> env_;
};

// A small stand-in where the new build is never run.
const std::string kSmallBuild = "#!/bin/sh\necho newer build\n";

TEST_F(UpdateProgram, CheckPrintsTheOfferOrTheNewestVersion) {
    offer(kSmallBuild);
    auto offered = run({"update", "--check"});
    EXPECT_EQ(offered.exit_code, 0) << offered.err;
    EXPECT_EQ(offered.out, "Вышла версия 0.2.45: Новая сборка\n");
    release_->set_catalogue_answer("HTTP/1.1 404 Not Found\r\n\r\n");
    auto newest = run({"update", "--check"});
    EXPECT_EQ(newest.exit_code, 0) << newest.err;
    EXPECT_EQ(newest.out, "Установлена последняя версия (0.2.44)\n");
}

// The catalogue's title reaches the terminal as a peer text: the escape sequences that would
// set the terminal's title and clear its screen, BEL, CR and LF are gone, the rest is cut.
TEST_F(UpdateProgram, TheCataloguesTitleReachesTheTerminalWithoutControlCharacters) {
    offer(kSmallBuild);
    release_->set_title(net::test::hostile_title());
    auto checked = run({"update", "--check"});
    EXPECT_EQ(checked.exit_code, 0) << checked.err;
    EXPECT_EQ(checked.out, "Вышла версия 0.2.45: " + net::test::cleaned_hostile_title() + "\n");
    // Nor does the log on standard error carry them.
    EXPECT_EQ(checked.err.find_first_of("\x1b\x07\r"), std::string::npos) << checked.err;
}

// Against our own release host and against OpenSSL as web servers run it.
class UpdateProgramHosts : public UpdateProgram,
                           public ::testing::WithParamInterface<net::test::ReleaseHostKind> {};

INSTANTIATE_TEST_SUITE_P(Hosts, UpdateProgramHosts,
                         ::testing::Values(net::test::ReleaseHostKind::kGnuTls,
                                           net::test::ReleaseHostKind::kOpenSslTls13,
                                           net::test::ReleaseHostKind::kOpenSslTls12));

TEST_P(UpdateProgramHosts, ReplacesItselfAndTheNextStartTidiesUp) {
    // The newer build: this program with a few bytes appended, which it runs
    // unchanged with and by which it is told apart. Its debug information is
    // left out: with it a test build is larger than an update may be.
    const auto stripped = home_.path() / "quorvane-stripped";
    const auto strip = test::run_program("/usr/bin/objcopy",
                                         {"--strip-debug", QUORVANE_BINARY, stripped.string()});
    ASSERT_EQ(strip.exit_code, 0) << strip.err;
    std::string build = read_file(stripped) + "\nnewer build 0.2.45\n";
    if (build.size() > net::catalog::kBuildSizeLimit) {
        GTEST_SKIP() << "this build of the program is larger than an update may be";
    }
    offer(std::move(build), GetParam());
    auto updated = run({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.err;
    EXPECT_EQ(
        updated.out,
        "Вышла версия 0.2.45: Новая сборка\nГотово: при следующем запуске будет версия 0.2.45\n");
    EXPECT_NE(updated.err.find("\rСкачивается: 100%   \n"), std::string::npos) << updated.err;
    EXPECT_TRUE(read_file(program_) == new_build_);
    const auto old = home_.path() / "bin" / "quorvane.old";
    const auto folder = home_.path() / "cache" / "quorvane" / "update";
    EXPECT_TRUE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(folder / "quorvane-0.2.45"));

    // The next start runs the new build, which removes what the update left.
    auto next = run({"--help"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(read_file(program_) == new_build_);
}

TEST_F(UpdateProgram, ABadSignatureEndsWithItsTextAndKeepsTheProgram) {
    offer(kSmallBuild);
    release_->set_signature("AAAA\n");
    auto refused = run({"update"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(
        refused.err.find(
            "Список версий на сервере подписан не ключом Quorvane — такое обновление не ставим"),
        std::string::npos)
        << refused.err;
    EXPECT_TRUE(read_file(program_) == read_file(QUORVANE_BINARY));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "bin" / "quorvane.old"));
}

}  // namespace
}  // namespace quorvane::update
