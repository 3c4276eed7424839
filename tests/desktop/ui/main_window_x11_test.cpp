// The windowed program as a user meets it, on Xvfb with a fake ID server: the window, its
// panels and what its buttons start. Screenshots go to <build>/screenshots.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "main_window_fixture.h"
#include "support/desktop/window_screenshot.h"
#include "support/net/local_release_site.h"
#include "support/x11/x_clipboard_reader.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ui::fixture::kPatience;
using ui::fixture::MainWindow;
using ui::fixture::MainWindowWithTray;
using ui::fixture::wait_until;

// "Обновить" in the update box at the top of the computers tab.
constexpr int16_t kUpdateButtonX = 456;
constexpr int16_t kUpdateButtonY = 170;
// "Перезапустить и обновить" once the download is there.
constexpr int16_t kRestartButtonX = 380;
constexpr int16_t kRestartButtonY = 196;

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
    click(*window, 186, 170);  // "Копировать ID"
    EXPECT_EQ(test::XClipboardReader(xvfb_.display()).text(kPatience), "123456789");
    click(*window, 126, 228);  // the eye beside the one-time password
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
    click(*window, 213, below_address_line(308));  // "Задать…"
    settle();

    // Seven characters once the blank is gone: refused, and nothing is saved.
    click(*window, 135, below_address_line(350));  // the password field
    type(*window, "abc 1234");
    click(*window, 81, below_address_line(392));  // "Сохранить"
    settle();
    test::save_window_png(*window, "permanent_password_refused.png");
    EXPECT_TRUE(saved_settings().permanent_password.empty());

    click(*window, 135, below_address_line(350));
    erase(*window, 8);
    type(*window, "secret 12345");
    input_->tap(test::keycode::kReturn);  // Enter in the field saves as "Сохранить" does
    input_->sync();
    ASSERT_TRUE(wait_until([&] { return !saved_settings().permanent_password.empty(); }))
        << program->err();

    // A viewer of another user's settings reaches this PC by its ID with that password.
    test::TempDir viewer_home;
    test::QuorvaneChild viewer(
        {"connect", "123456789", "--password", "secret12345", "--server", server_text()},
        other_user_environment(viewer_home));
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
    click(*window, 127, 478);  // "Управление зрителями…"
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
    test::QuorvaneChild host(
        {"host", "--password", "secret77", "--port", "0", "--server", server_text()},
        other_user_environment(host_home));
    ASSERT_TRUE(wait_until([&] { return server_->registered_ids().size() == 2; })) << host.err();

    // Neither an ID nor an address: the launch fails with its text and nothing is saved.
    click(*window, 139, 359);  // the target field
    type(*window, "abc");
    click(*window, 117, 429);  // the password field
    type(*window, "secret77");
    click(*window, 139, 519);  // "Подключиться"
    settle();
    test::save_window_png(*window, "connect_bad_id.png");
    EXPECT_TRUE(saved_settings().devices.empty());

    click(*window, 139, 359);
    erase(*window, 3);
    type(*window, "123 456 790");
    click(*window, 117, 429);
    type(*window, "secret77");
    // Enter in the ID field starts the session as the button does.
    click(*window, 139, 359);
    input_->tap(test::keycode::kReturn);
    input_->sync();
    // The computer is saved first, its password in a second write just after.
    ASSERT_TRUE(wait_until([&] {
        const config::Config saved = saved_settings();
        return !saved.devices.empty() && !saved.credentials.empty();
    })) << program->err();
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

// A session bus without a notification area: no tray, though the program holds its
// single-copy name there.
class MainWindowWithoutTray : public MainWindow {
  protected:
    test::PrivateBus bus_;
};

// Closing the window ends the program whatever still runs, here a download the release host
// holds open; the next start then shows a window of its own.
TEST_F(MainWindowWithoutTray, ClosingDuringAHeldDownloadEndsTheProgramAndTheNextStartShows) {
    ASSERT_TRUE(bus_.ok());
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45",
                                        "#!/bin/sh\n#" + std::string(300000, 'x') + "\n");
    release.hold_build_after(4096);
    // Offered only once the window's picture without the box is taken: a slow start (a
    // sanitizer build) would otherwise show the box before that picture.
    release.hold_catalogue();
    const auto site_folder = home_.path() / "release-site";
    std::filesystem::create_directories(site_folder);
    const std::map<std::string, std::string> env{
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"QUORVANE_UPDATE_SITE", release.write_site_file(site_folder).string()}};
    auto program = start_window({}, env);
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    // The window's own check offers the version a few seconds after the start; "Обновить"
    // then starts the download.
    settle();
    const auto before = window->pixels();
    release.release_catalogue();
    const auto box_shown = [&] {
        const auto now = window->pixels();
        for (int y = 40; y < 200; ++y) {
            for (int x = 300; x < 1090; ++x) {
                if (now.at(x, y) != before.at(x, y)) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_until(box_shown)) << program->err();
    settle();
    test::save_window_png(*window, "update_offered.png");
    const auto [update_x, update_y] = window->to_root(kUpdateButtonX, kUpdateButtonY);
    ASSERT_TRUE(wait_until([&] {
        input_->click(static_cast<int16_t>(update_x), static_cast<int16_t>(update_y));
        input_->sync();
        return release.build_requests() > 0;
    })) << program->err();
    std::this_thread::sleep_for(1s);
    test::save_window_png(*window, "update_download_held.png");

    const auto closed_at = std::chrono::steady_clock::now();
    window->request_close();
    EXPECT_EQ(program->wait_exit(kPatience), std::optional<int>(0)) << program->err();
    std::cout << "the program ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - closed_at)
                     .count()
              << " ms after the close\n";

    auto next = start_window({}, env);
    test::XWindowShot shown(xvfb_.display());
    ASSERT_TRUE(shown.wait_for_window("Quorvane", 120'000)) << next->err();
    shown.request_close();
    EXPECT_EQ(next->wait_exit(kPatience), std::optional<int>(0)) << next->err();
    release.release_build();
}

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

// A second start asks the running copy to show its window and ends; it adds no icon and no
// window of its own, though it asks while its own window is being made.
TEST_F(MainWindowWithTray, ASecondStartShowsTheRunningWindowAndEndsWithoutItsOwn) {
    auto first = start_with_tray();
    auto window = main_window();
    ASSERT_TRUE(window) << first->err();
    ASSERT_FALSE(tray_item().empty()) << first->err();
    window->request_close();
    ASSERT_TRUE(wait_until([&] { return !window->find_window("Quorvane"); })) << first->err();

    auto second = start_with_tray();
    EXPECT_EQ(second->wait_exit(kPatience), std::optional<int>(0)) << second->err();
    EXPECT_EQ(second->err(), "");
    ASSERT_TRUE(window->wait_for_window("Quorvane", 120'000)) << first->err();
    EXPECT_EQ(area_->registered().size(), 1u);
    window->request_close();
}

// Whether the window shows text in the colour of an error.
bool shows_error_text(test::XWindowShot& window) {
    const auto pixels = window.pixels();
    int red = 0;
    for (const uint32_t rgb : pixels.rgb) {
        const uint32_t r = (rgb >> 16) & 0xff;
        const uint32_t g = (rgb >> 8) & 0xff;
        const uint32_t b = rgb & 0xff;
        red += r > 200 && g < 120 && b < 110 ? 1 : 0;
    }
    return red > 20;
}

int64_t ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// "Перезапустить и обновить" against a release host that answers the signed list a byte every
// 5 s (its whole exchange limited to 3 s here; the program's own limit is 30 s): while the
// check runs the window draws a tab click, a close hides it and a second start shows it again;
// the check then ends with its error in the box, and the program goes on running.
TEST_F(MainWindowWithTray, ARestartBehindATricklingReleaseHostLeavesTheWindowAnswering) {
    constexpr auto kReleaseLimit = 3s;
    net::test::LocalReleaseSite release("0.2.45", "quorvane-0.2.45", "#!/bin/sh\n");
    release.trickle_list(5s);
    const auto site_folder = home_.path() / "release-site";
    std::filesystem::create_directories(site_folder);
    const std::map<std::string, std::string> env{
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"QUORVANE_UPDATE_SITE", release.write_site_file(site_folder, kReleaseLimit).string()}};
    auto program = start_window({}, env);
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_FALSE(tray_item().empty()) << program->err();
    // The window's own check offers the version a few seconds after the start.
    const auto press_until = [&](int16_t x, int16_t y, const std::function<bool()>& done) {
        const auto [root_x, root_y] = window->to_root(x, y);
        return wait_until([&] {
            input_->click(static_cast<int16_t>(root_x), static_cast<int16_t>(root_y));
            input_->sync();
            std::this_thread::sleep_for(200ms);
            return done();
        });
    };
    ASSERT_TRUE(press_until(kUpdateButtonX, kUpdateButtonY, [&] {
        return release.build_requests() > 0;
    })) << program->err();
    ASSERT_TRUE(press_until(kRestartButtonX, kRestartButtonY, [&] {
        return release.list_requests() > 0;
    })) << program->err();
    const auto asked = std::chrono::steady_clock::now();
    test::save_window_png(*window, "update_restart_checking.png");

    click(*window, 380, 31);  // "Настройки", drawn while the check waits on the host
    std::cout << "a tab click drawn " << ms_since(asked) << " ms into the check\n";
    const auto closing = std::chrono::steady_clock::now();
    window->request_close();
    ASSERT_TRUE(wait_until([&] { return !window->find_window("Quorvane"); })) << program->err();
    std::cout << "the window closed " << ms_since(closing) << " ms after it was asked\n";

    auto second = start_window({}, env);
    EXPECT_EQ(second->wait_exit(kPatience), std::optional<int>(0)) << second->err();
    ASSERT_TRUE(window->wait_for_window("Quorvane", 120'000)) << program->err();
    std::cout << "a second start showed the window " << ms_since(asked) << " ms into the check\n";

    ASSERT_TRUE(wait_until([&] { return shows_error_text(*window); })) << program->err();
    std::cout << "the check ended with its error by " << ms_since(asked) << " ms\n";
    test::save_window_png(*window, "update_restart_failed.png");
    EXPECT_EQ(program->wait_exit(1s), std::nullopt) << program->err();
    ASSERT_TRUE(area_->click_menu(tray_item(), menu_id(tray_item(), "Выход")));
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
