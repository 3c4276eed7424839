// The system host's owner as a desktop user is: not root. The owner's window runs as a real
// user of its own (a fresh program started under uid 61000), the root side (the elevated
// install, the service and the system host) in this process, both on one test machine root.
// Another user (uid 61001) tries the same and gets nothing.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "desktop/host/host_state.h"
#include "desktop/service/service_commands.h"
#include "desktop/service/service_files.h"
#include "desktop/unattended/owner_folder.h"
#include "desktop/unattended/system_host_settings.h"
#include "desktop/unattended/system_host_status.h"
#include "desktop/unattended/viewer_action.h"
#include "net/supervision.h"
#include "os/linux/known_folders.h"
#include "os/linux/sealing.h"
#include "support/desktop/run_binary.h"
#include "support/fixture_process.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_logind.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quorvane::unattended {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOwner = 61000;
constexpr uid_t kStranger = 61001;
constexpr auto kPatience = 60s;
constexpr const char* kServer = "id.example.test";
constexpr const char* kPort = "26660";
constexpr const char* kPermanent = "постоянный-пароль";

struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One run of the owner's side as `user`: lines from it, answers to it.
class WindowSide {
  public:
    WindowSide(uid_t user, const std::map<std::string, std::string>& env,
               std::vector<std::string> args) {
        int to_child[2];
        int from_child[2];
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        test::FixtureCommand command;
        command.argv = {QUORVANE_OWNER_SIDE};
        command.argv.insert(command.argv.end(), args.begin(), args.end());
        command.env = env;
        command.stdin_fd = to_child[0];
        command.stdout_fd = from_child[1];
        command.stderr_fd = STDERR_FILENO;
        command.user = user;
        command.death_signal = SIGKILL;
        std::string why_not;
        pid_ = test::start_fixture_process(command, &why_not);
        if (pid_ < 0) {
            ADD_FAILURE() << "the window's side did not start: " << why_not;
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = UniqueFd(to_child[1]);
        from_ = UniqueFd(from_child[0]);
    }
    ~WindowSide() {
        if (pid_ > 0) {
            test::end_fixture_process(pid_, false, SIGKILL);
        }
    }
    WindowSide(const WindowSide&) = delete;
    WindowSide& operator=(const WindowSide&) = delete;

    // The next line, or nothing when the program ends or keeps silent too long.
    std::optional<std::string> line() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                return std::nullopt;
            }
            pollfd wait{from_.get(), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = ::read(from_.get(), chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // The lines up to and with the last, "RESULT …", by what they name.
    std::map<std::string, std::string> outcome() {
        std::map<std::string, std::string> lines;
        while (auto text = line()) {
            const auto space = text->find(' ');
            lines[text->substr(0, space)] =
                space == std::string::npos ? "" : text->substr(space + 1);
            if (text->starts_with("RESULT ")) {
                break;
            }
        }
        return lines;
    }
    void answer(const std::string& text) {
        if (pid_ < 0) {
            return;
        }
        const std::string line = text + "\n";
        EXPECT_EQ(::write(to_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

  private:
    pid_t pid_ = -1;
    UniqueFd to_;
    UniqueFd from_;
    std::string buffer_;
};

// The arguments of an elevation request line.
std::vector<std::string> elevation_args(const std::optional<std::string>& line) {
    std::vector<std::string> parts;
    if (!line || !line->starts_with("ELEVATE")) {
        return parts;
    }
    size_t start = std::string("ELEVATE").size();
    while (start < line->size() && (*line)[start] == '\t') {
        const size_t end = std::min(line->find('\t', start + 1), line->size());
        parts.push_back(line->substr(start + 1, end - start - 1));
        start = end;
    }
    return parts;
}

class OwnerSideTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "running the window as another user takes root";
        }
        // A window's side that ended early shows as a failed answer, not as this test's death.
        std::signal(SIGPIPE, SIG_IGN);
        // The users pass through to their folders; nobody lists anything here.
        ASSERT_EQ(::chmod(test::process_temp_root().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        // As on a real machine, /var/lib is there for everybody to pass.
        for (const fs::path& folder : {dir_.path() / "var", dir_.path() / "var/lib"}) {
            fs::create_directory(folder);
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        }
        ASSERT_TRUE(os::open_owned_folder(os::machine_data_folder(), 0, 0755));
        state_->status.lock()->registration.state = host::RegistrationState::Online{false};
    }

    // A home of `user`'s own, and the environment the window runs with.
    std::map<std::string, std::string> home_of(uid_t user) {
        const fs::path home = dir_.path() / "home" / std::to_string(user);
        fs::create_directories(home / "tmp");
        for (const fs::path& folder : {home, home / "tmp"}) {
            EXPECT_EQ(::chown(folder.c_str(), user, user), 0);
            EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
        }
        return {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / ".config").string()},
                {"XDG_CACHE_HOME", (home / ".cache").string()},
                {"XDG_STATE_HOME", (home / ".local/state").string()},
                {"TMPDIR", (home / "tmp").string()},
                {"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()}};
    }
    fs::path config_folder(uid_t user) const {
        return dir_.path() / "home" / std::to_string(user) / ".config" / "quorvane";
    }
    WindowSide window(uid_t user, const std::string& step, const std::string& password = "") {
        std::vector<std::string> args = {step, server_, port_};
        if (!password.empty()) {
            args.push_back(password);
        }
        return WindowSide(user, home_of(user), args);
    }

    // What the system host reports once it runs: this version, fresh, without an error.
    void report() {
        auto settings = load_system_host_settings();
        ASSERT_TRUE(settings) << settings.error().full();
        write_system_host_status(*settings, *state_, std::nullopt);
    }

    // The owner switches the system host on: the window seals its settings and asks for the
    // elevated install, which runs here as root; the window then waits for the report.
    void switch_on(uid_t user = kOwner) {
        auto owner = window(user, "switch-on", kPermanent);
        const auto line = owner.line();
        const auto args = elevation_args(line);
        ASSERT_EQ(args.size(), 3u) << line.value_or("(nothing)");
        EXPECT_EQ(args[0], "--install-service");
        EXPECT_EQ(args[1], "--unattended-settings");
        // Beside the owner's own key, the owner's alone, and sealed.
        const fs::path hand_over = args[2];
        EXPECT_EQ(hand_over.parent_path(), config_folder(user));
        EXPECT_EQ(stat_of(hand_over).st_uid, user);
        EXPECT_EQ(stat_of(hand_over).st_mode & 07777, 0600u);
        EXPECT_EQ(file_text(hand_over).find(kPermanent), std::string::npos);
        const auto installed = service::install_unattended_settings(hand_over);
        ASSERT_TRUE(installed) << installed.error().full();
        report();
        owner.answer("ok");
        auto outcome = owner.outcome();
        EXPECT_EQ(outcome["RESULT"], "ok");
        EXPECT_EQ(outcome["OWN"], "yes");
        EXPECT_FALSE(fs::exists(hand_over));
    }

    // The ID server and port the window's settings name.
    std::string server_ = kServer;
    std::string port_ = kPort;
    test::TempDir dir_;
    test::ScopedEnv root_{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()};
    std::shared_ptr<net::Supervision> supervision_ = std::make_shared<net::Supervision>();
    std::shared_ptr<host::HostState> state_ =
        host::create_host_state("123456", RepaintNotifier{}, supervision_, {});
};

TEST_F(OwnerSideTest, OwnerSwitchesTheSystemHostOnThroughTheElevatedInstall) {
    switch_on();
    const fs::path owner = owner_folder_path();
    EXPECT_EQ(stat_of(owner).st_uid, kOwner);
    EXPECT_EQ(stat_of(owner).st_mode & 07777, 0700u);
    // The settings are sealed with a key of the owner's in that folder.
    EXPECT_EQ(stat_of(owner / "seal.key").st_uid, kOwner);
    EXPECT_EQ(stat_of(owner / "seal.key").st_mode & 07777, 0600u);
    EXPECT_EQ(stat_of(owner / "system-host.bin").st_uid, kOwner);
    EXPECT_EQ(file_text(owner / "system-host.bin").find(kPermanent), std::string::npos);
    auto settings = load_system_host_settings();
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_EQ(settings->owner, "61000");
    EXPECT_EQ(settings->permanent, kPermanent);
}

TEST_F(OwnerSideTest, SettingsFollowTheOwnersPasswordChange) {
    switch_on();
    auto owner = window(kOwner, "change-password", "новый-пароль-2");
    EXPECT_EQ(owner.outcome()["RESULT"], "ok");
    auto settings = load_system_host_settings();
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_EQ(settings->permanent, "новый-пароль-2");
    EXPECT_EQ(stat_of(system_host_settings_path()).st_uid, kOwner);
    // The window's own viewer policy (switched on there meanwhile) does not replace the one
    // installed with the system host.
    EXPECT_FALSE(settings->viewer_policy.enabled);
}

TEST_F(OwnerSideTest, OwnersCommandIsTakenAndApplied) {
    switch_on();
    report();
    auto owner = window(kOwner, "command");
    EXPECT_EQ(owner.outcome()["RESULT"], "ok");
    std::optional<std::string> last_error;
    EXPECT_TRUE(take_viewer_action(
        kOwner,
        [&](const net::Action& action) { return net::apply_viewer_action(*supervision_, action); },
        last_error));
    EXPECT_FALSE(last_error);
    EXPECT_TRUE(net::supervision_snapshot(*supervision_).policy.enabled);
}

TEST_F(OwnerSideTest, ServiceUpdateIsConfirmedAndItsSettingsCheckRuns) {
    // The record of the service before the update: root's alone, as earlier releases wrote it.
    std::ofstream(service::service_version_path()) << "0.0.1";
    ASSERT_EQ(::chmod(service::service_version_path().c_str(), 0600), 0);

    // Without a system host the new version is confirmed by the service's own record.
    {
        auto owner = window(kOwner, "update");
        EXPECT_EQ(elevation_args(owner.line()), std::vector<std::string>{"--update-service"});
        ASSERT_TRUE(service::record_service_version());
        owner.answer("ok");
        EXPECT_EQ(owner.outcome()["RESULT"], "ok");
        EXPECT_EQ(stat_of(service::service_version_path()).st_mode & 07777, 0644u);
    }
    switch_on();
    // With one, also by its fresh report, with the settings unchanged.
    {
        auto owner = window(kOwner, "update");
        ASSERT_EQ(elevation_args(owner.line()).size(), 1u);
        report();
        owner.answer("ok");
        EXPECT_EQ(owner.outcome()["RESULT"], "ok");
    }
    // Settings that changed meanwhile are noticed.
    {
        auto owner = window(kOwner, "update");
        ASSERT_EQ(elevation_args(owner.line()).size(), 1u);
        auto settings = *load_system_host_settings();
        settings.permanent = "другой пароль";
        ASSERT_TRUE(write_system_host_settings(settings));
        report();
        owner.answer("ok");
        EXPECT_EQ(owner.outcome()["RESULT"],
                  "Настройки системного хоста изменились во время обновления");
    }
}

TEST_F(OwnerSideTest, AnotherUserReadsNothingAndCannotActAsTheOwner) {
    switch_on();
    report();
    const auto settings_before = file_text(system_host_settings_path());
    auto stranger = window(kStranger, "stranger");
    auto outcome = stranger.outcome();
    EXPECT_EQ(outcome["RESULT"], "ok");
    EXPECT_NE(outcome["settings"], "LOADED");
    EXPECT_EQ(outcome["own"], "none");
    EXPECT_EQ(outcome["status"], "none");
    EXPECT_EQ(outcome["command"], "Системный хост другой учётной записи");
    EXPECT_EQ(outcome["keep"], "Нет системного хоста этой учётной записи");
    EXPECT_EQ(outcome["seal.key"], os_error_text(EACCES));
    EXPECT_EQ(outcome["system-host.bin"], os_error_text(EACCES));
    EXPECT_NE(outcome["write"], "ok");
    EXPECT_FALSE(fs::exists(owner_folder_path() / kActionFileName));
    EXPECT_EQ(file_text(system_host_settings_path()), settings_before);
}

// The service in front of the seat, as an administrator runs it: a user who takes the seat
// without the system host installed gets no owner's folder, and settings that user seals
// alone, even into a folder of the user's own that an earlier release made, are never what
// root's system host runs. After the elevated install for that user, they are.
TEST_F(OwnerSideTest, OnlyTheElevatedInstallMakesTheSeatUserTheOwner) {
    if (test::find_program("dbus-daemon").empty()) {
        GTEST_SKIP() << "needs dbus-daemon";
    }
    // The system host this test starts registers nowhere but here.
    server_ = "127.0.0.1:9";
    port_ = std::to_string(30000 + ::getpid() % 20000);
    test::Xvfb display(640, 480);
    test::PrivateBus bus;
    ASSERT_TRUE(display.ok() && bus.ok());
    test::FakeLogind logind(bus.address(), {{"3", "user", display.display(), kOwner, 0}});
    ASSERT_TRUE(logind.ok());
    logind.activate("3");
    test::QuorvaneChild service({"service"}, {{"QUORVANE_TEST_MACHINE_ROOT", dir_.path().string()},
                                              {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}});
    const auto log = [&] {
        return file_text(dir_.path() / "var/log/quorvane/quorvane-service.log");
    };
    const auto logged = [&](const std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (log().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    // The tick that started the broker for the user is the one that would have made the
    // folder.
    ASSERT_TRUE(logged("посредник ввода в сеансе 3")) << log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(owner_folder_path())));

    // The user alone: the window's path has no folder to write to.
    {
        auto user = window(kOwner, "seal-alone", "пароль-без-администратора");
        auto outcome = user.outcome();
        EXPECT_EQ(outcome["RESULT"], "ok");
        EXPECT_NE(outcome["window"], "ok");
        EXPECT_NE(outcome["folder"], "ok");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(owner_folder_path())));

    // A folder of the user's that no administrator gave: the user fills it, root reads nothing.
    {
        const UniqueFd data(::open(os::machine_data_folder().c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_TRUE(os::make_user_subfolder(data.get(), kOwnerFolderName, kOwner, false));
        auto user = window(kOwner, "seal-alone", "пароль-без-администратора");
        EXPECT_EQ(user.outcome()["folder"], "ok");
    }
    ASSERT_TRUE(fs::exists(system_host_settings_path()));
    const auto alone = load_system_host_settings();
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().full(),
              system_host_settings_path().string() + ": папку владельца не выдавал администратор");
    // Four ticks of the service: no system host.
    std::this_thread::sleep_for(4 * 500ms);
    EXPECT_EQ(log().find("системный хост в сеансе"), std::string::npos) << log();

    // The elevated install for the user: now the service runs the user's system host.
    switch_on();
    EXPECT_TRUE(logged("системный хост в сеансе 3")) << log();
    auto installed = load_system_host_settings();
    ASSERT_TRUE(installed) << installed.error().full();
    EXPECT_EQ(installed->owner, std::to_string(kOwner));
    EXPECT_EQ(installed->permanent, kPermanent);

    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(kPatience), 0);
}

// The owner changes: whatever the former owner left under the folder's names (a folder where
// the settings go, a link for the key, a FIFO for the command, a deep tree) is gone with the
// former folder, and the new owner's settings load.
TEST_F(OwnerSideTest, AHandOverStartsCleanWhateverTheFormerOwnerLeft) {
    switch_on(kStranger);
    {
        auto former = window(kStranger, "leave");
        EXPECT_EQ(former.outcome()["RESULT"], "ok");
    }
    const fs::path owner = owner_folder_path();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(owner / kSettingsFileName)));
    ASSERT_TRUE(fs::is_symlink(owner / os::kSealKeyFileName));
    ASSERT_TRUE(fs::is_fifo(fs::symlink_status(owner / kActionFileName)));

    switch_on(kOwner);
    EXPECT_EQ(stat_of(owner).st_uid, kOwner);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(owner / kSettingsFileName)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(owner / os::kSealKeyFileName)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(owner / kActionFileName)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(owner / "deep")));
    auto settings = load_system_host_settings();
    ASSERT_TRUE(settings) << settings.error().full();
    EXPECT_EQ(settings->owner, std::to_string(kOwner));
    // Nothing of the former folder stays in the data folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(os::machine_data_folder())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"owner", "owner.grant", "system-host-status.json",
                                               "viewer-policy.json"}));
}

}  // namespace
}  // namespace quorvane::unattended
