// The input reader of a window finds the window's end by itself, however it goes (another client
// destroys it, its owner's connection is killed, the X server ends), and tells its owner once,
// with nobody asking it: the owner's thread may be busy with a frame.
#include "os/x11/window_x_input.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/x11/window_loss.h"
#include "support/x11/x_input_recorder.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using test::WindowLoss;

constexpr const char* kTitle = "Quorvane — reader";

class WindowInputLoss : public ::testing::TestWithParam<WindowLoss> {};

TEST_P(WindowInputLoss, TheReaderTellsOfTheWindowsEndOnceWithItsReason) {
    auto server = std::make_unique<test::Xvfb>(640, 480);
    if (!server->ok()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    // The window's owner: a client of its own, as the toolkit's connection is.
    auto owner = test::XInputRecorder::open(server->display(), 0, 0, 200, 100);
    ASSERT_TRUE(owner);
    auto window = std::make_unique<test::XWindowShot>(server->display());
    const std::string title = kTitle;
    xcb_change_property(owner->connection(), XCB_PROP_MODE_REPLACE, owner->window(),
                        XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<uint32_t>(title.size()),
                        title.data());
    xcb_flush(owner->connection());
    ASSERT_TRUE(window->wait_for_window(kTitle, 30'000));

    std::atomic<int> told{0};
    std::promise<void> first;
    auto input = XWindowInput::open(server->display(), window->window(), {}, [&] {
        if (told.fetch_add(1) == 0) {
            first.set_value();
        }
    });
    ASSERT_TRUE(input) << input.error().full();

    test::take_window_away(GetParam(), window, *server);
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // An ending server closes its clients one by one: the owner's may go first, and its window
    // with it.
    const std::optional<std::string_view> reason = (*input)->gone();
    ASSERT_TRUE(reason);
    if (GetParam() == WindowLoss::ServerEnded) {
        EXPECT_TRUE(*reason == "соединение с дисплеем X разорвано" ||
                    *reason == "окно закрыто другой программой")
            << *reason;
    } else {
        EXPECT_EQ(*reason, "окно закрыто другой программой");
    }
    input->reset();  // the reader has ended: whatever it read after, it told only once
    EXPECT_EQ(told.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(EveryLoss, WindowInputLoss,
                         ::testing::Values(WindowLoss::Destroyed, WindowLoss::ClientKilled,
                                           WindowLoss::ServerEnded),
                         [](const auto& loss) { return test::window_loss_name(loss.param); });

}  // namespace
}  // namespace quorvane::os
