// The windowed program as a user meets it, on Xvfb with a fake ID server: the window, its
// panels and what its buttons start. Screenshots go to <build>/screenshots.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "desktop/config.h"
#include "proto/socket_addr.h"
#include "support/desktop/run_binary.h"
#include "support/desktop/window_screenshot.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/net/test_ca.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/x_clipboard_reader.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for a loaded machine; every wait ends as soon as its event comes.
constexpr auto kPatience = 120s;

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class MainWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!xvfb_.ok()) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        auto ca = quorvane::net::test::make_test_ca("Quorvane test ID servers");
        ASSERT_TRUE(ca) << ca.error().full();
        ca_ = std::move(*ca);
        anchors_ = std::make_unique<quorvane::net::test::IdServerAnchors>(ca_);
        auto server = quorvane::net::test::FakeIdServer::start(runtime_.executor(), ca_);
        ASSERT_TRUE(server) << server.error().full();
        server_ = std::move(*server);
        input_ = test::XUserInput::open(xvfb_.display());
        ASSERT_TRUE(input_);
    }

    std::string server_text() const {
        return quorvane::proto::socket_addr_text(server_->udp_address());
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", (home_.path() / "home").string()},
                {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
                {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
                {"XDG_STATE_HOME", (home_.path() / "state").string()},
                {"QUORVANE_LOG", ""},
                {"QUORVANE_TEST_RV_ANCHORS", anchors_->path().string()},
                {"QUORVANE_UPDATE_SITE", update_site_file().string()},
                {"DISPLAY", xvfb_.display()},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    }

    // The update checks of the window ask a catalogue on this machine that is not there, so
    // the tests never reach out.
    fs::path update_site_file() const {
        const fs::path path = home_.path() / "update-site";
        if (!fs::exists(path)) {
            std::ofstream(path) << "catalogue = 127.0.0.1:9\nrelease = 127.0.0.1:9\n";
        }
        return path;
    }

    fs::path config_file() const {
        return home_.path() / "config" / "quorvane" / config::kConfigFileName;
    }

    std::unique_ptr<test::QuorvaneChild> start_window(
        std::vector<std::string> extra = {}, std::map<std::string, std::string> more_env = {}) {
        std::vector<std::string> args{"--port", "0", "--server", server_text()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto env = environment();
        for (auto& [name, value] : more_env) {
            env[name] = value;
        }
        return std::make_unique<test::QuorvaneChild>(args, env);
    }

    // The main window, once it shows; null when it does not within the patience.
    std::unique_ptr<test::XWindowShot> main_window() {
        auto shot = std::make_unique<test::XWindowShot>(xvfb_.display());
        if (!shot->wait_for_window("Quorvane", 120'000)) {
            return nullptr;
        }
        return shot;
    }

    // Clicks a point of the window, given in window pixels, and waits until the window shows
    // something else (every click here changes what it shows) and a little more.
    void click(test::XWindowShot& window, int16_t x, int16_t y) {
        const auto before = window.pixels().rgb;
        auto [root_x, root_y] = window.to_root(x, y);
        input_->click(static_cast<int16_t>(root_x), static_cast<int16_t>(root_y));
        input_->sync();
        EXPECT_TRUE(wait_until([&] { return window.pixels().rgb != before; }))
            << "nothing changed after a click at " << x << ", " << y;
        settle();
    }

    // Types into the focused field and waits until the window shows it.
    void type(test::XWindowShot& window, const std::string& text) {
        const auto before = window.pixels().rgb;
        for (char c : text) {
            input_->tap(test::XUserInput::code_of(c));
        }
        input_->sync();
        EXPECT_TRUE(wait_until([&] { return window.pixels().rgb != before; }));
        settle();
    }

    void erase(test::XWindowShot& window, int count) {
        constexpr uint8_t kBackSpace = 22;
        const auto before = window.pixels().rgb;
        for (int i = 0; i < count; ++i) {
            input_->tap(kBackSpace);
        }
        input_->sync();
        EXPECT_TRUE(wait_until([&] { return window.pixels().rgb != before; }));
        settle();
    }

    // Turns the mouse wheel over the central panel.
    void scroll_down(test::XWindowShot& window, int notches) {
        auto [x, y] = window.to_root(700, 400);
        input_->move(static_cast<int16_t>(x), static_cast<int16_t>(y));
        for (int i = 0; i < notches; ++i) {
            input_->button(5, true);
            input_->button(5, false);
        }
        input_->sync();
    }

    // The settings file as the program last wrote it.
    config::Config saved_settings() const {
        std::ifstream file(config_file());
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return config::parse_config_text(text).settings;
    }

    // Puts the main window over a session window that has just appeared. That window raises
    // itself when it takes the focus, which may come a while after it shows.
    static void raise_over(test::XWindowShot& window, test::XWindowShot& session_window) {
        EXPECT_TRUE(session_window.wait_for_focus(120'000));
        window.raise();
    }

    // Lets the window draw what the last input changed.
    static void settle() { std::this_thread::sleep_for(500ms); }

    Runtime runtime_{RuntimeFlavor::MultiThread, 2};
    test::Xvfb xvfb_{1280, 800};
    test::TempDir home_;
    quorvane::net::test::TestCa ca_;
    std::unique_ptr<quorvane::net::test::IdServerAnchors> anchors_;
    std::unique_ptr<quorvane::net::test::FakeIdServer> server_;
    std::unique_ptr<test::XUserInput> input_;
};

TEST_F(MainWindow, ShowsTheIssuedIdAndAOneTimePassword) {
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_TRUE(wait_until([&] { return !server_->registered_ids().empty(); })) << program->err();
    std::this_thread::sleep_for(1500ms);
    const auto path = test::save_window_png(*window, "home_panel.png");
    EXPECT_FALSE(path.empty());
    const auto pixels = window->pixels();
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(pixels.width, 1100);
    EXPECT_EQ(pixels.height, 660);
    // The ID goes to the clipboard as its nine digits, for any program to paste.
    click(*window, 186, 182);  // "Копировать ID"
    EXPECT_EQ(test::XClipboardReader(xvfb_.display()).text(kPatience), "123456789");
    click(*window, 126, 256);  // the eye beside the one-time password
    test::save_window_png(*window, "home_panel_password_shown.png");
    click(*window, 380, 31);  // "Настройки"
    settle();
    test::save_window_png(*window, "settings_tab.png");
}

TEST_F(MainWindow, OwnerSetsAPermanentPasswordAndDisconnectsAViewer) {
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_TRUE(wait_until([&] { return !server_->registered_ids().empty(); })) << program->err();
    click(*window, 380, 31);  // "Настройки"
    settle();
    click(*window, 213, 354);  // "Задать…"
    settle();

    // Seven characters once the blank is gone: refused, and nothing is saved.
    click(*window, 135, 396);  // the password field
    type(*window, "abc 1234");
    click(*window, 81, 438);  // "Сохранить"
    settle();
    test::save_window_png(*window, "permanent_password_refused.png");
    EXPECT_TRUE(saved_settings().permanent_password.empty());

    click(*window, 135, 396);
    erase(*window, 8);
    type(*window, "secret 12345");
    input_->tap(test::keycode::kReturn);  // Enter in the field saves as "Сохранить" does
    input_->sync();
    ASSERT_TRUE(wait_until([&] { return !saved_settings().permanent_password.empty(); }))
        << program->err();

    // A viewer of another user's settings reaches this PC by its ID with that password.
    test::TempDir viewer_home;
    auto viewer_env = environment();
    viewer_env["HOME"] = (viewer_home.path() / "home").string();
    viewer_env["XDG_CONFIG_HOME"] = (viewer_home.path() / "config").string();
    viewer_env["XDG_CACHE_HOME"] = (viewer_home.path() / "cache").string();
    viewer_env["XDG_STATE_HOME"] = (viewer_home.path() / "state").string();
    test::QuorvaneChild viewer(
        {"connect", "123456789", "--password", "secret12345", "--server", server_text()},
        viewer_env);
    ASSERT_TRUE(viewer.wait_for_err("подключено к ", kPatience)) << viewer.err() << program->err();

    test::XWindowShot viewer_window(xvfb_.display());
    ASSERT_TRUE(viewer_window.wait_for_window("Quorvane — ", 120'000));
    raise_over(*window, viewer_window);
    // The window handles the wheel in its own time: the clicks below wait until the settings
    // have moved.
    settle();
    const auto unscrolled = window->pixels().rgb;
    scroll_down(*window, 10);
    EXPECT_TRUE(wait_until([&] { return window->pixels().rgb != unscrolled; }));
    settle();
    test::save_window_png(*window, "settings_scrolled.png");
    click(*window, 127, 454);  // "Управление зрителями…"
    settle();
    test::save_window_png(*window, "viewers_window.png");
    click(*window, 377, 408);  // "Отключить"
    EXPECT_TRUE(viewer.wait_for_err("Владелец отключил зрителя", kPatience))
        << viewer.err() << program->err();
    settle();
    test::save_window_png(*window, "viewers_window_after_kick.png");
}

TEST_F(MainWindow, ConnectsByIdThroughASessionChildAndSavesTheComputerFirst) {
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_TRUE(wait_until([&] { return !server_->registered_ids().empty(); })) << program->err();

    // A console host of another user registers next and gets the following ID.
    test::TempDir host_home;
    auto host_env = environment();
    host_env["HOME"] = (host_home.path() / "home").string();
    host_env["XDG_CONFIG_HOME"] = (host_home.path() / "config").string();
    host_env["XDG_CACHE_HOME"] = (host_home.path() / "cache").string();
    host_env["XDG_STATE_HOME"] = (host_home.path() / "state").string();
    test::QuorvaneChild host(
        {"host", "--password", "secret77", "--port", "0", "--server", server_text()}, host_env);
    ASSERT_TRUE(wait_until([&] { return server_->registered_ids().size() == 2; })) << host.err();

    // Neither an ID nor an address: the launch fails with its text and nothing is saved.
    click(*window, 139, 413);  // the target field
    type(*window, "abc");
    click(*window, 117, 483);  // the password field
    type(*window, "secret77");
    click(*window, 139, 573);  // "Подключиться"
    settle();
    test::save_window_png(*window, "connect_bad_id.png");
    EXPECT_TRUE(saved_settings().devices.empty());

    click(*window, 139, 413);
    erase(*window, 3);
    type(*window, "123 456 790");
    click(*window, 117, 483);
    type(*window, "secret77");
    // Enter in the ID field starts the session as the button does.
    click(*window, 139, 413);
    input_->tap(test::keycode::kReturn);
    input_->sync();
    ASSERT_TRUE(wait_until([&] { return !saved_settings().devices.empty(); })) << program->err();
    const config::Config saved = saved_settings();
    EXPECT_EQ(saved.devices.front().address, "123 456 790");
    EXPECT_FALSE(saved.devices.front().name.empty());
    EXPECT_EQ(saved.credentials.size(), 1u);

    // The session child shows the host's picture in its own window.
    test::XWindowShot viewer_window(xvfb_.display());
    ASSERT_TRUE(viewer_window.wait_for_window("Quorvane — ", 120'000));
    raise_over(*window, viewer_window);
    settle();
    test::save_window_png(*window, "connect_session_open.png");
}

// The desktop's notification area on a private session bus, as the windowed program finds it.
class MainWindowWithTray : public MainWindow {
  protected:
    void SetUp() override {
        MainWindow::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(bus_.ok());
        area_ = std::make_unique<test::FakeNotificationArea>(bus_.address(), true);
        ASSERT_TRUE(area_->ok());
    }

    std::unique_ptr<test::QuorvaneChild> start_with_tray(std::vector<std::string> extra = {}) {
        return start_window(std::move(extra), {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    }

    // The program's item in the notification area, once it has registered.
    std::string tray_item() {
        EXPECT_TRUE(area_->wait_until([&] { return !area_->registered().empty(); }));
        const auto items = area_->registered();
        return items.empty() ? std::string{} : items.front();
    }

    int32_t menu_id(const std::string& item, const std::string& label) {
        for (const test::MenuEntry& entry : area_->menu(item)) {
            if (entry.label == label) {
                return entry.id;
            }
        }
        ADD_FAILURE() << "no menu item " << label;
        return -1;
    }

    size_t background_notices() {
        size_t count = 0;
        for (const test::FakeNotice& notice : area_->notices()) {
            if (notice.title == "Quorvane работает в фоне") {
                EXPECT_EQ(notice.text,
                          "К этому компьютеру по-прежнему можно подключиться. Открыть окно или "
                          "выйти — через значок в трее.");
                count += 1;
            }
        }
        return count;
    }

    test::PrivateBus bus_;
    std::unique_ptr<test::FakeNotificationArea> area_;
};

TEST_F(MainWindowWithTray, ClosingHidesToTheTrayOnceWithItsNoticeAndTheMenuOpensAndEnds) {
    auto program = start_with_tray();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    const std::string item = tray_item();
    ASSERT_FALSE(item.empty()) << program->err();

    window->request_close();
    ASSERT_TRUE(wait_until([&] { return !window->find_window("Quorvane"); })) << program->err();
    ASSERT_TRUE(area_->wait_until([&] { return background_notices() == 1; }));

    // "Открыть Quorvane" brings it back; a second close hides it without a second notice.
    ASSERT_TRUE(area_->click_menu(item, menu_id(item, "Открыть Quorvane")));
    ASSERT_TRUE(window->wait_for_window("Quorvane", 120'000)) << program->err();
    window->request_close();
    ASSERT_TRUE(wait_until([&] { return !window->find_window("Quorvane"); }));
    ASSERT_TRUE(area_->activate(item));  // a click on the icon opens it too
    ASSERT_TRUE(window->wait_for_window("Quorvane", 120'000));
    EXPECT_EQ(background_notices(), 1u);

    // "Выход" ends the program with success and takes the icon along.
    ASSERT_TRUE(area_->click_menu(item, menu_id(item, "Выход")));
    EXPECT_EQ(program->wait_exit(kPatience), std::optional<int>(0)) << program->err();
}

TEST_F(MainWindowWithTray, ATrayStartStaysHiddenWithoutANoticeUntilTheTrayOpensIt) {
    auto program = start_with_tray({"--tray"});
    const std::string item = tray_item();
    ASSERT_FALSE(item.empty()) << program->err();
    ASSERT_TRUE(wait_until([&] { return !server_->registered_ids().empty(); })) << program->err();
    test::XWindowShot window(xvfb_.display());
    EXPECT_FALSE(window.find_window("Quorvane"));

    // The icon may be up before the window exists; a click then finds nothing to show.
    ASSERT_TRUE(wait_until([&] {
        return area_->activate(item) && window.wait_for_window("Quorvane", 2000);
    })) << program->err();
    window.request_close();
    ASSERT_TRUE(wait_until([&] { return !window.find_window("Quorvane"); }));
    EXPECT_EQ(background_notices(), 0u);
}

}  // namespace
}  // namespace quorvane
