// The `update` command of the built program against local hosts: the check,
// the replacement of a copy of the program, and the tidy-up at its next start.

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <list>
#include <map>
#include <string>
#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/startup.h"
#include "desktop/ui/update_tasks.h"
#include "desktop/update/check.h"
#include "net/catalog/download.h"
#include "support/desktop/run_binary.h"
#include "support/net/local_release_site.h"
#include "support/net/release_fixture.h"
#include "support/scoped_env.h"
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

    // The newer build: this program with a few bytes appended, which it runs unchanged with
    // and by which it is told apart. Its debug information is left out: with it a test build
    // is larger than an update may be (then empty).
    std::string runnable_build() {
        const auto stripped = home_.path() / "quorvane-stripped";
        const auto strip = test::run_program("/usr/bin/objcopy",
                                             {"--strip-debug", QUORVANE_BINARY, stripped.string()});
        EXPECT_EQ(strip.exit_code, 0) << strip.err;
        std::string build = read_file(stripped) + "\nnewer build 0.2.45\n";
        return build.size() > net::catalog::kBuildSizeLimit ? std::string() : build;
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

// A second start while `update` downloads (a window's download is the same: see below) finds
// the first copy running and leaves the update folder alone; the download then ends well.
TEST_F(UpdateProgram, ASecondStartLeavesADownloadInProgressWhole) {
    offer(kSmallBuild + "#" + std::string(300000, 'x') + "\n");
    release_->hold_build_after(new_build_.size() / 2);
    const auto part = home_.path() / "cache" / "quorvane" / "update" / "quorvane-0.2.45.part";
    test::QuorvaneChild first(program_.string(), {"update"}, env_);
    // Half the build has been sent; a quarter of it at least is in the part file.
    const auto part_size = [&part] {
        std::error_code error;
        const auto size = std::filesystem::file_size(part, error);
        return error ? 0 : size;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (part_size() < new_build_.size() / 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(part_size(), new_build_.size() / 4) << first.err();

    auto second = run({"--help"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(std::filesystem::exists(part));
    release_->release_build();
    ASSERT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.err();
    EXPECT_NE(first.out().find("Готово: при следующем запуске будет версия 0.2.45"),
              std::string::npos);
    EXPECT_TRUE(read_file(program_) == new_build_);
}

// The window's download, ready and waiting for "Перезапустить и обновить": this test process
// is the first copy (it took the update folder's lock as the program does at its start). A
// second start leaves the download whole and the restart then installs it.
TEST_F(UpdateProgram, ASecondStartLeavesAReadyDownloadForTheRestart) {
    const auto marker = home_.path() / "started-with";
    offer("#!/bin/sh\necho \"$@\" > " + marker.string() + "\n");
    std::list<quorvane::test::ScopedEnv> scoped;
    for (const auto& [name, value] : env_) {
        scoped.emplace_back(name.c_str(), value);
    }
    const UniqueFd first_copy = startup::tidy_up_as_single_copy();
    ASSERT_TRUE(first_copy);
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto found = runtime.block_on(find_newer_release(release_->site()));
    ASSERT_TRUE(found && *found) << (found ? "no offer" : found.error().full());
    const ui::ReleaseInfo offered = **found;
    const auto downloaded = home_.path() / "cache" / "quorvane" / "update" / offered.file.file;
    ASSERT_TRUE(net::catalog::download_build(release_->site(), offered.file, downloaded, {}));

    auto second = run({"--help"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    ASSERT_TRUE(std::filesystem::exists(downloaded));

    ui::UpdateServices services = *ui::system_update_services();
    services.running_program = [this] { return Result<std::filesystem::path>(program_); };
    services.own_arguments = [this] {
        return Result<std::vector<std::string>>(std::vector<std::string>{program_.string()});
    };
    services.own_pid = [] { return 4321u; };
    services.remove_tray_icon = [] {};
    std::optional<int> exit_code;
    services.exit_process = [&exit_code](int code) { exit_code = code; };
    auto update =
        std::make_shared<Guarded<ui::UpdateState>>(ui::update_state::Ready{offered, downloaded});
    ASSERT_TRUE(runtime.block_on(ui::restart_into_update(
        offered, downloaded, update, [] {}, std::make_shared<ui::UpdateServices>(services))));
    ASSERT_EQ(exit_code, 0) << std::get<ui::update_state::Failed>(*update->lock()).text;
    EXPECT_TRUE(read_file(program_) == new_build_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

// With the input service installed, `update` has the new build bring the service up to its own
// version. When that fails the program stays replaced and the command says the service is not.
TEST_F(UpdateProgram, FollowsWithTheInstalledService) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the service's files are root's";
    }
    const std::string build = runnable_build();
    if (build.empty()) {
        GTEST_SKIP() << "this build of the program is larger than an update may be";
    }
    offer(build);
    const auto root = home_.path() / "machine";
    std::filesystem::create_directories(root / "etc/systemd/system");
    std::filesystem::create_directories(root / "var/lib/quorvane");
    std::ofstream(root / "etc/systemd/system/quorvane-input.service") << "[Service]\n";
    // An older service: the new build asks for the elevated update, which nobody grants here.
    std::ofstream(root / "var/lib/quorvane/service-version") << "0.2.43";
    env_["QUORVANE_TEST_MACHINE_ROOT"] = root.string();

    auto refused = run({"update"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "Вышла версия 0.2.45: Новая сборка\n");
    EXPECT_NE(refused.err.find("Приложение обновлено, но служба ещё не обновилась. Откройте "
                               "Настройки Quorvane и повторите обновление службы."),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(read_file(program_) == new_build_);
    // The service step ran: it marked this version as tried.
    EXPECT_EQ(read_file(home_.path() / "config" / "quorvane" / "service-update-attempt"), "0.2.44");

    // A service the new build finds up to date: the step succeeds and the update is done.
    std::ofstream(root / "var/lib/quorvane/service-version", std::ios::trunc) << "0.2.44";
    auto done = run({"update"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(
        done.out,
        "Вышла версия 0.2.45: Новая сборка\nГотово: при следующем запуске будет версия 0.2.45\n");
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

// A hostile catalogue's status line or JSON reaches the terminal and the log only as a peer
// text: no control character, at most 200 characters of its words.
TEST_F(UpdateProgram, AHostileCataloguesWordsReachTheTerminalAndTheLogCleaned) {
    offer(kSmallBuild);
    for (const auto& answer : net::test::hostile_status_answers()) {
        release_->set_catalogue_answer(answer.raw);
        auto checked = run({"update", "--check"});
        EXPECT_EQ(checked.exit_code, 1) << answer.name;
        EXPECT_EQ(checked.out, "") << answer.name;
        EXPECT_NE(checked.err.find(answer.error + "\n"), std::string::npos)
            << answer.name << ": " << checked.err.substr(0, 2000);
        EXPECT_EQ(net::test::peer_text_fault(checked.err), "") << answer.name;
    }
    for (const auto& body : net::test::hostile_json_bodies()) {
        release_->set_catalogue_answer(net::test::http_ok(body.raw));
        auto checked = run({"update", "--check"});
        EXPECT_EQ(checked.exit_code, 1) << body.name;
        EXPECT_NE(checked.err.find("каталог отдал не список версий: "), std::string::npos)
            << body.name << ": " << checked.err.substr(0, 2000);
        EXPECT_EQ(net::test::peer_text_fault(checked.err), "") << body.name;
    }
    const std::string log = read_file(home_.path() / "state" / "quorvane" / "quorvane.log");
    EXPECT_NE(log.find("каталог отдал не список версий: "), std::string::npos);
    EXPECT_EQ(net::test::peer_text_fault(log), "");
}

// The signed list is read only once its signature holds, yet its reader's words are held to
// the same rule.
TEST_F(UpdateProgram, ABrokenSignedListsWordsReachTheTerminalCleaned) {
    offer(kSmallBuild);
    for (const auto& body : net::test::hostile_json_bodies()) {
        release_->set_list(body.raw);
        auto refused = run({"update"});
        EXPECT_EQ(refused.exit_code, 1) << body.name;
        EXPECT_NE(refused.err.find("Список версий испорчен: "), std::string::npos)
            << body.name << ": " << refused.err.substr(0, 2000);
        EXPECT_EQ(net::test::peer_text_fault(refused.err), "") << body.name;
    }
}

// Against our own release host and against OpenSSL as web servers run it.
class UpdateProgramHosts : public UpdateProgram,
                           public ::testing::WithParamInterface<net::test::ReleaseHostKind> {};

INSTANTIATE_TEST_SUITE_P(Hosts, UpdateProgramHosts,
                         ::testing::Values(net::test::ReleaseHostKind::kGnuTls,
                                           net::test::ReleaseHostKind::kOpenSslTls13,
                                           net::test::ReleaseHostKind::kOpenSslTls12));

// The release host's status line is a peer text too, on the terminal and in the log.
TEST_P(UpdateProgramHosts, AHostileReleaseHostsStatusLineReachesTheTerminalCleaned) {
    offer(kSmallBuild, GetParam());
    for (const auto& answer : net::test::hostile_status_answers()) {
        release_->set_list_answer(answer.raw);
        auto refused = run({"update"});
        EXPECT_EQ(refused.exit_code, 1) << answer.name;
        EXPECT_NE(refused.err.find(answer.error + "\n"), std::string::npos)
            << answer.name << ": " << refused.err.substr(0, 2000);
        EXPECT_EQ(net::test::peer_text_fault(refused.err), "") << answer.name;
    }
    const std::string log = read_file(home_.path() / "state" / "quorvane" / "quorvane.log");
    EXPECT_NE(log.find("каталог ответил: "), std::string::npos);
    EXPECT_EQ(net::test::peer_text_fault(log), "");
}

TEST_P(UpdateProgramHosts, ReplacesItselfAndTheNextStartTidiesUp) {
    const std::string build = runnable_build();
    if (build.empty()) {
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
