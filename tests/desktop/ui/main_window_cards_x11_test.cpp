// The computer cards of the windowed program and what their buttons start: a session child, a
// wake with its magic packets, the wake settings of that computer and the how-to window; and
// the box with the number of viewers while one is connected. Screenshots go to
// <build>/screenshots.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "main_window_fixture.h"
#include "net/policy_file.h"
#include "net/servers.h"
#include "net/wol/wake_store.h"
#include "support/desktop/window_screenshot.h"
#include "support/net/raw_udp.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using ui::fixture::kPatience;
using ui::fixture::MainWindow;
using ui::fixture::MainWindowWithTray;
using ui::fixture::wait_until;

uint64_t unix_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

struct Area {
    int left, top, right, bottom;
};

bool same_pixels(const test::WindowPixels& a, const test::WindowPixels& b, Area area) {
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (a.at(x, y) != b.at(x, y)) {
                return false;
            }
        }
    }
    return true;
}

// Where the cards' parts are in the window: the computers tab puts two cards side by side, the
// first at x 302, both at y 174.
struct CardPlaces {
    int16_t main_x;  // the main button ("Подключиться" or "Разбудить")
    int16_t menu_x;  // the menu button
};
constexpr CardPlaces kFirstCard{472, 651};
constexpr CardPlaces kSecondCard{867, 1046};
constexpr int16_t kButtonsY = 449;
// The cards' menus open below their buttons and end with them at the right edge of the window.
constexpr int16_t kMenuWakeSettingsY = 529;  // "Настройки пробуждения"

class ComputerCards : public MainWindow {
  protected:
    // The wake profile stored for a saved computer, keyed as the window keys it.
    net::wol::Profile& profile(net::wol::WakeStore& store, const std::string& address) {
        return net::wol::wake_profile_entry(store, net::computer_key(server_text(), address));
    }

    net::wol::WakeStore stored_profiles() { return net::wol::open_wake_store(data_folder()); }

    // Whether the card's main button is the connect button, filled with the accent
    // ("Разбудить" is a plain button).
    bool main_button_accented(test::XWindowShot& window, CardPlaces card) {
        const auto pixels = window.pixels();
        return !pixels.empty() &&
               test::near_colour(pixels.at(card.main_x - 148, kButtonsY + 10), 0x37E1C6, 50);
    }

    // Whether the card's fill shows beside its main button.
    bool card_drawn(test::XWindowShot& window, CardPlaces card) {
        const auto pixels = window.pixels();
        return !pixels.empty() &&
               test::near_colour(pixels.at(card.main_x - 162, kButtonsY - 30), 0x192430, 6);
    }
};

TEST_F(ComputerCards, ConnectStartsASessionWithTheRememberedPassword) {
    // The saved computer: a console host of another user, online before the window starts
    // (else the card offers to wake it until the next round of presence checks).
    test::TempDir host_home;
    test::QuorvaneChild host(
        {"host", "--password", "secret77", "--port", "0", "--server", server_text()},
        other_user_environment(host_home));
    ASSERT_TRUE(wait_until([&] { return server_->registered_ids().size() == 1; })) << host.err();
    ASSERT_NO_FATAL_FAILURE(seed_settings([this](config::Config& settings) {
        settings.devices = {{"123 456 789", "Дача", unix_now() - 100, false}};
        settings.credentials = {
            {config::credential_key(server_text(), "123 456 789"), sealed("secret77")}};
    }));
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_TRUE(wait_until([&] {
        return card_drawn(*window, kFirstCard) && main_button_accented(*window, kFirstCard);
    }));

    click(*window, kFirstCard.main_x, kButtonsY);
    test::XWindowShot viewer_window(xvfb_.display());
    ASSERT_TRUE(viewer_window.wait_for_window("Quorvane — ", 120'000))
        << program->err() << host.err();
    // The session that opened is recorded for the computer.
    ASSERT_TRUE(wait_until([&] {
        const auto devices = saved_settings().devices;
        return devices.size() == 1 && devices.front().last_connected + 100 > unix_now();
    })) << program->err();
    raise_over(*window, viewer_window);
    settle();
    test::save_window_png(*window, "card_connect.png");
}

// Without a remembered password the card's connect asks for one: the password field takes
// the keys, and Enter there connects.
TEST_F(ComputerCards, ConnectWithoutARememberedPasswordAsksForIt) {
    test::TempDir host_home;
    test::QuorvaneChild host(
        {"host", "--password", "secret77", "--port", "0", "--server", server_text()},
        other_user_environment(host_home));
    ASSERT_TRUE(wait_until([&] { return server_->registered_ids().size() == 1; })) << host.err();
    ASSERT_NO_FATAL_FAILURE(seed_settings([](config::Config& settings) {
        settings.devices = {{"123 456 789", "Дача", unix_now() - 100, false}};
    }));
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    ASSERT_TRUE(wait_until([&] {
        return card_drawn(*window, kFirstCard) && main_button_accented(*window, kFirstCard);
    }));

    click(*window, kFirstCard.main_x, kButtonsY);
    type(*window, "secret77");
    test::save_window_png(*window, "card_connect_asks_for_the_password.png");
    input_->tap(test::keycode::kReturn);
    input_->sync();
    test::XWindowShot viewer_window(xvfb_.display());
    ASSERT_TRUE(viewer_window.wait_for_window("Quorvane — ", 120'000))
        << program->err() << host.err();
    ASSERT_TRUE(wait_until([&] { return saved_settings().credentials.size() == 1; }))
        << program->err();
}

TEST_F(ComputerCards, WakeOfAnOfflineComputerSendsItsMagicPackets) {
    net::test::RawUdp sleeping_pc;
    {
        auto store = stored_profiles();
        net::wol::Profile& stored = profile(store, "123 456 799");
        stored.mac = "10:22:33:44:55:66";
        stored.destination = proto::socket_addr_text(sleeping_pc.address());
        stored.mode = net::wol::WakeMode::Local;
        ASSERT_TRUE(net::wol::save_wake_store(store));
    }
    ASSERT_NO_FATAL_FAILURE(seed_settings([](config::Config& settings) {
        settings.devices = {{"123 456 799", "Дача", unix_now() - 100, false}};
    }));
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    // No host has that ID: once the server said so, the main button wakes.
    ASSERT_TRUE(wait_until([&] {
        return card_drawn(*window, kFirstCard) && !main_button_accented(*window, kFirstCard);
    })) << program->err();
    test::save_window_png(*window, "card_offline.png");

    click(*window, kFirstCard.main_x, kButtonsY);
    const auto packet = sleeping_pc.receive(kPatience);
    ASSERT_TRUE(packet) << program->err();
    std::vector<uint8_t> expected(6, 0xFF);
    for (int copy = 0; copy < 16; ++copy) {
        expected.insert(expected.end(), {0x10, 0x22, 0x33, 0x44, 0x55, 0x66});
    }
    EXPECT_EQ(packet->bytes, expected);

    // The wake's status line under the side panel's wake row.
    const auto unscrolled = window->pixels().rgb;
    scroll_down(*window, 10, 130);
    EXPECT_TRUE(wait_until([&] { return window->pixels().rgb != unscrolled; }));
    settle();
    test::save_window_png(*window, "card_wake_status.png");
}

TEST_F(ComputerCards, WakeSettingsEditThatComputersProfileAndLeadToTheHowTo) {
    {
        auto store = stored_profiles();
        for (const char* address : {"123 456 799", "987 654 321"}) {
            net::wol::Profile& stored = profile(store, address);
            stored.mac = "10:22:33:44:55:66";
            stored.destination = "192.168.1.255:9";
            stored.mode = net::wol::WakeMode::Local;
        }
        ASSERT_TRUE(net::wol::save_wake_store(store));
    }
    ASSERT_NO_FATAL_FAILURE(seed_settings([](config::Config& settings) {
        settings.devices = {{"123 456 799", "Дача", unix_now() - 100, false},
                            {"987 654 321", "Офис", unix_now() - 4000, false}};
    }));
    auto program = start_window();
    auto window = main_window();
    ASSERT_TRUE(window) << program->err();
    // The pointer on the status bar: over the first card, that card's hover text would cover
    // the second card's fill.
    const auto [bar_x, bar_y] = window->to_root(700, 645);
    input_->move(static_cast<int16_t>(bar_x), static_cast<int16_t>(bar_y));
    input_->sync();
    ASSERT_TRUE(wait_until([&] { return card_drawn(*window, kSecondCard); }));

    click(*window, kSecondCard.menu_x, kButtonsY);
    test::save_window_png(*window, "card_menu_at_the_right_edge.png");
    // The menu ends with the card's menu button, inside the window.
    click(*window, kSecondCard.menu_x - 80, kMenuWakeSettingsY);
    test::save_window_png(*window, "card_wake_settings.png");
    click(*window, 84, 154);   // "Автоматически (рекомендуется)"
    click(*window, 113, 492);  // "Сохранить"
    // Saved for the computer of that card, and for no other.
    ASSERT_TRUE(wait_until([&] {
        auto store = stored_profiles();
        return profile(store, "987 654 321").mode == net::wol::WakeMode::Auto;
    })) << program->err();
    auto store = stored_profiles();
    EXPECT_EQ(profile(store, "123 456 799").mode, net::wol::WakeMode::Local);
    EXPECT_EQ(profile(store, "987 654 321").mac, "10:22:33:44:55:66");
    test::save_window_png(*window, "card_wake_settings_saved.png");

    // The how-to window opens beside the settings, which stay in sight.
    const auto settings = window->pixels();
    click(*window, 189, 450);  // "Как включить пробуждение на ПК"
    test::save_window_png(*window, "wake_howto.png");
    const auto both = window->pixels();
    EXPECT_TRUE(same_pixels(settings, both, {62, 95, 478, 430}));
    EXPECT_FALSE(same_pixels(settings, both, {640, 95, 1040, 430}));
}

// The owner asked for the box: it shows on top of everything while a viewer is connected to
// the windowed program, with their number, and goes when the viewer leaves.
class ViewerCountBox : public MainWindowWithTray {
  protected:
    void SetUp() override {
        MainWindowWithTray::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(seed_settings([this](config::Config& settings) {
            settings.permanent_password = sealed("secret12345");
        }));
        ASSERT_TRUE(
            net::save_policy(data_folder() / net::kViewerPolicyFileName, net::Policy{true, {}}));
    }

    void box_follows_a_viewer(test::QuorvaneChild& program) {
        auto window = main_window();
        ASSERT_TRUE(window) << program.err();
        ASSERT_TRUE(wait_until([&] { return !server_->registered_ids().empty(); }))
            << program.err();
        test::XWindowShot box(xvfb_.display());
        EXPECT_FALSE(box.find_window("Зрителей: "));

        test::TempDir viewer_home;
        test::QuorvaneChild viewer(
            {"connect", "123456789", "--password", "secret12345", "--server", server_text()},
            other_user_environment(viewer_home));
        ASSERT_TRUE(viewer.wait_for_err("подключено к ", kPatience))
            << viewer.err() << program.err();
        ASSERT_TRUE(wait_until([&] { return box.find_window("Зрителей: "); })) << program.err();
        EXPECT_EQ(box.title(), "Зрителей: 1");
        // 162 × 34 in the top right corner of the screen, 16 pixels from its edges.
        EXPECT_EQ(box.size(), (std::pair<uint16_t, uint16_t>(162, 34)));
        EXPECT_EQ(box.to_root(0, 0), (std::pair<int32_t, int32_t>(1280 - 162 - 16, 16)));
        ASSERT_TRUE(wait_until([&] {
            const auto pixels = box.pixels();
            return std::any_of(pixels.rgb.begin(), pixels.rgb.end(),
                               [](uint32_t rgb) { return test::near_colour(rgb, 0xFFFFFF, 30); });
        }));
        test::save_window_png(box, "viewer_count_box.png");

        // The viewer closes its window and leaves.
        test::XWindowShot viewer_window(xvfb_.display());
        ASSERT_TRUE(viewer_window.wait_for_window("Quorvane — ", 120'000));
        viewer_window.request_close();
        EXPECT_TRUE(viewer.wait_exit(kPatience).has_value()) << viewer.err();
        EXPECT_TRUE(wait_until([&] { return !box.find_window("Зрителей: "); })) << program.err();
    }
};

TEST_F(ViewerCountBox, ShowsWhileAViewerIsConnected) {
    auto program = start_with_tray();
    box_follows_a_viewer(*program);
}

// Without a session bus there is no tray icon, but the box is an X window of its own.
TEST_F(ViewerCountBox, ShowsWithoutASessionBusToo) {
    auto program = start_window({}, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
    box_follows_a_viewer(*program);
}

}  // namespace
}  // namespace quorvane
