// The windowed program on a private Xvfb display with a fake ID server, as its window tests
// drive it: starts the built program with settings of its own, clicks and types through XTest,
// reads the settings it saved, and (with the tray) gives it a notification area on a private
// session bus.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/runtime.h"
#include "desktop/config.h"
#include "net/local_address.h"
#include "os/linux/sealing.h"
#include "proto/socket_addr.h"
#include "support/desktop/run_binary.h"
#include "support/net/fake_id_server.h"
#include "support/net/id_server_anchors.h"
#include "support/net/test_ca.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"
#include "support/temp_dir.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::ui::fixture {

using namespace std::chrono_literals;

// Long enough for a loaded machine; every wait ends as soon as its event comes.
inline constexpr auto kPatience = 120s;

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
    std::filesystem::path update_site_file() const {
        const std::filesystem::path path = home_.path() / "update-site";
        if (!std::filesystem::exists(path)) {
            std::ofstream(path) << "catalogue = 127.0.0.1:9\nrelease = 127.0.0.1:9\n";
        }
        return path;
    }

    // The program's own folder: settings, wake profiles, viewer policy, sealing key.
    std::filesystem::path data_folder() const { return home_.path() / "config" / "quorvane"; }

    std::filesystem::path config_file() const { return data_folder() / config::kConfigFileName; }

    // The same environment for another user of this machine, whose folders are in `home`.
    std::map<std::string, std::string> other_user_environment(const test::TempDir& home) const {
        auto env = environment();
        env["HOME"] = (home.path() / "home").string();
        env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
        env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
        env["XDG_STATE_HOME"] = (home.path() / "state").string();
        return env;
    }

    // Writes settings for the program to find at its start (the device key it makes itself).
    void seed_settings(const std::function<void(config::Config&)>& fill) {
        std::filesystem::create_directories(data_folder());
        std::filesystem::permissions(data_folder(), std::filesystem::perms::owner_all);
        config::Config settings;
        settings.path = config_file();
        fill(settings);
        auto saved = config::save_config(settings);
        ASSERT_TRUE(saved) << saved.error().full();
    }

    // `text` sealed as the program seals this user's secrets.
    std::vector<uint8_t> sealed(const std::string& text) {
        std::filesystem::create_directories(data_folder());
        std::filesystem::permissions(data_folder(), std::filesystem::perms::owner_all);
        auto out = os::protect_data(
            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
            os::SealScope::User, os::SealingKeyFolders{data_folder(), home_.path() / "machine", 0});
        EXPECT_TRUE(out) << out.error().full();
        return out ? std::move(*out) : std::vector<uint8_t>{};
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

    // Turns the mouse wheel over the central panel (or the side panel, at x 130).
    void scroll_down(test::XWindowShot& window, int notches, int16_t at_x = 700) {
        auto [x, y] = window.to_root(at_x, 400);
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

    // The host panel shows this PC's address in the local network only where it has a route
    // out, which the test command's loopback-only network does not give: what lies below that
    // line then sits one line (a 14-pixel text and its 10 pixels of spacing) higher. Positions
    // there are written as on a PC with a network.
    static int16_t below_address_line(int16_t y) {
        constexpr int16_t kAddressLine = 24;
        return quorvane::net::local_ipv4() ? y : static_cast<int16_t>(y - kAddressLine);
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

}  // namespace quorvane::ui::fixture
