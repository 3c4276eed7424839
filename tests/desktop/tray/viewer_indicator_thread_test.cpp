#include "desktop/tray/viewer_indicator_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/tray/tray.h"
#include "desktop/tray/tray_service.h"
#include "os/png/png_codec.h"
#include "support/scoped_env.h"
#include "support/systemd/fake_notification_area.h"
#include "support/systemd/private_bus.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::tray {
namespace {

bool wait_for_absence(test::XWindowShot& shot, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shot.find_window(prefix)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool wait_for_title(test::XWindowShot& shot, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shot.find_window(title) || shot.title() != title) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// For a look by eye: the box as the owner sees it, once its text is painted, in the
// folder the test runs in (the build's tests folder under ctest).
void save_screenshot(test::XWindowShot& shot, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    test::WindowPixels pixels;
    for (;;) {
        pixels = shot.pixels();
        const bool painted = std::any_of(pixels.rgb.begin(), pixels.rgb.end(), [](uint32_t rgb) {
            return test::near_colour(rgb, 0xFFFFFF, 30);
        });
        if (painted || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    os::RgbaPicture picture{pixels.width, pixels.height, {}};
    for (uint32_t rgb : pixels.rgb) {
        picture.pixels.insert(picture.pixels.end(),
                              {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255});
    }
    auto png = os::encode_png(picture);
    ASSERT_TRUE(png);
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
}

// The console host's and the system host's thread follows the registry while the policy asks
// for the box, and takes the box away when its handle goes.
TEST(ViewerIndicatorThread, FollowsTheRegistryUntilStopped) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    test::XWindowShot shot(xvfb.display());
    auto supervision =
        std::make_shared<quorvane::net::Supervision>(std::nullopt, quorvane::net::Policy{true, {}});
    auto first = quorvane::net::register_viewer(supervision, std::nullopt, "a", nullptr);
    ASSERT_TRUE(first);
    {
        ViewerIndicatorThread indicator(supervision, xvfb.display());
        ASSERT_TRUE(wait_for_title(shot, "Зрителей: 1"));
        auto second = quorvane::net::register_viewer(supervision, std::nullopt, "b", nullptr);
        ASSERT_TRUE(second);
        EXPECT_TRUE(wait_for_title(shot, "Зрителей: 2"));
    }
    EXPECT_TRUE(wait_for_absence(shot, "Зрителей: "));
}

// While the system host serves this PC, the windowed program's tray shows no viewers, even
// with viewers in its own registry; the policy's switch is honoured as well.
TEST(ViewerIndicatorThread, TrayCountFollowsSystemHostFlagAndPolicy) {
    auto shown =
        std::make_shared<quorvane::net::Supervision>(std::nullopt, quorvane::net::Policy{true, {}});
    auto hidden = std::make_shared<quorvane::net::Supervision>();
    auto a = quorvane::net::register_viewer(shown, std::nullopt, "a", nullptr);
    auto b = quorvane::net::register_viewer(hidden, std::nullopt, "b", nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(tray_viewer_count(*shown), 1u);
    EXPECT_EQ(tray_viewer_count(*hidden), 0u);
    system_host_active() = true;
    EXPECT_EQ(tray_viewer_count(*shown), 0u);
    system_host_active() = false;
}

// The tray's timer shows whatever count its source gives, with or without a notification
// area.
TEST(ViewerIndicatorThread, TrayShowsTheCountItIsGiven) {
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::FakeNotificationArea area(bus.address(), false);
    ASSERT_TRUE(area.ok());
    std::atomic<uint64_t> count{0};
    TrayHooks hooks;
    hooks.viewer_count = [&] { return count.load(); };
    hooks.x_display = xvfb.display();
    Tray tray(std::move(hooks));
    EXPECT_FALSE(tray.start());

    test::XWindowShot shot(xvfb.display());
    count = 3;
    ASSERT_TRUE(wait_for_title(shot, "Зрителей: 3"));
    const auto place = shot.to_root(0, 0);
    save_screenshot(shot, "viewer_indicator.png");
    count = 0;
    ASSERT_TRUE(wait_for_absence(shot, "Зрителей: "));
    count = 1;
    ASSERT_TRUE(wait_for_title(shot, "Зрителей: 1"));
    EXPECT_EQ(shot.to_root(0, 0), place);
}

}  // namespace
}  // namespace quorvane::tray
