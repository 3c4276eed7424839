// The real viewer window on Xvfb with Mesa: pictures decoded from H.264 reach the screen
// letterboxed, a click injected through XTest comes back as input events, and keys that come
// through XTest are ignored while an injector of ours is on the display (they may be what this
// machine's own injection produces), and taken as typed otherwise.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/viewer/open_viewer_window.h"
#include "desktop/viewer/video_reader.h"
#include "os/input_local.h"
#include "proto/debug_text.h"
#include "support/ffmpeg/h264_stream.h"
#include "support/scoped_env.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::InputEvent;

class ViewerX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        viewer::ViewerWindowParams params;
        params.title = "Quorvane — xvfb напрямую";
        params.screen_width = 320;
        params.screen_height = 240;
        auto [sender, receiver] = make_unbounded_channel<viewer::WindowItem>();
        receiver_ = std::move(receiver);
        auto opened = viewer::open_viewer_window(params, std::move(sender));
        ASSERT_TRUE(opened) << opened.error().full();
        opened_ = std::move(*opened);
    }

    void TearDown() override {
        if (opened_.ui) {
            opened_.ui->close(std::nullopt);
            auto report = opened_.end_report.blocking_recv();
            ASSERT_TRUE(report);
            EXPECT_TRUE(*report) << report->error().full();
        }
    }

    // Messages the window sends within `timeout` until `done` holds for them.
    std::vector<std::string> read_until(
        const std::function<bool(const std::vector<std::string>&)>& done,
        std::chrono::milliseconds timeout = 120s) {
        std::vector<std::string> out;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(out) && std::chrono::steady_clock::now() < deadline) {
            auto item = receiver_.try_recv();
            if (!item) {
                break;
            }
            if (!item->has_value()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            out.push_back(**item ? quorvane::proto::debug_text(***item) : "end");
        }
        return out;
    }

    void push_units(const std::vector<os::EncodedUnit>& units, uint64_t first_seq) {
        for (size_t i = 0; i < units.size(); ++i) {
            viewer::ReceivedFrame frame;
            frame.header = {first_seq + i,
                            0,
                            0,
                            units[i].keyframe,
                            320,
                            240,
                            static_cast<uint32_t>(units[i].data.size()),
                            0};
            frame.data = units[i].data;
            opened_.ui->push_frame(std::move(frame));
        }
    }

    // 320×240 below a menu bar: the picture is narrower than the window, with black columns
    // on both sides; red on its left half, blue on its right.
    bool shows_red_and_blue(std::string& seen) {
        XWindowShot shot(xvfb_.display());
        if (!shot.find_window()) {
            seen = "no window";
            return false;
        }
        for (int attempt = 0; attempt < 50; ++attempt) {
            auto pixels = shot.pixels();
            if (!pixels.empty() && pixels.width == 320 && pixels.height == 240) {
                auto at = [&](int x, int y) { return pixels.at(x, y); };
                auto near = [](uint32_t rgb, uint32_t expected, int tolerance = 40) {
                    return near_colour(rgb, expected, tolerance);
                };
                seen = fmt::format("{:06X} {:06X} {:06X} {:06X} {:06X} {:06X}", at(2, 150),
                                   at(90, 150), at(230, 150), at(317, 150), at(160, 5), at(90, 26));
                // The menu bar is drawn, no taller than the room left above the picture.
                if (near(at(2, 150), 0x000000, 8) && near(at(90, 150), 0xFF0000) &&
                    near(at(230, 150), 0x0000FF) && near(at(317, 150), 0x000000, 8) &&
                    !near(at(160, 5), 0x000000, 8) && near(at(90, 26), 0xFF0000)) {
                    return true;
                }
            } else {
                seen = fmt::format("{}x{}", pixels.width, pixels.height);
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static bool contains(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    Xvfb xvfb_{1280, 720};
    ScopedEnv display_{"DISPLAY", xvfb_.display()};
    viewer::WindowReceiver receiver_;
    viewer::OpenedViewer opened_;
};

TEST_F(ViewerX11, DecodedPicturesAreShownLetterboxedInTheWindow) {
    auto units = encode_two_colour_stream(320, 240, 3, {0, 0, 255}, {255, 0, 0});
    ASSERT_TRUE(units) << units.error().full();
    push_units(*units, 1);
    auto sent =
        read_until([](const auto& texts) { return contains(texts, "FrameAck { seq: 3 }"); });
    ASSERT_TRUE(contains(sent, "FrameAck { seq: 3 }"));
    std::string seen;
    EXPECT_TRUE(shows_red_and_blue(seen)) << seen;
}

// A host that sends what no decoder takes (garbage, the largest unit the session lets through)
// costs a keyframe request, never the window: the next keyframe is shown as usual.
TEST_F(ViewerX11, UndecodableFramesAreAcknowledgedAndTheNextKeyframeIsShown) {
    std::vector<uint8_t> garbage = {0,    0,    0,    1,    0x67, 0x64, 0xFF, 0xFF, 0xFF, 0x00,
                                    0x00, 0x01, 0x68, 0xEE, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
    for (int i = 0; i < 4000; ++i) {
        garbage.push_back(static_cast<uint8_t>(i * 37 + 11));
    }
    os::EncodedUnit bad_keyframe{garbage, true};
    os::EncodedUnit largest{std::vector<uint8_t>(viewer::kMaxAccessUnit, 0xA5), false};
    push_units({bad_keyframe, largest}, 1);
    auto units = encode_two_colour_stream(320, 240, 3, {0, 0, 255}, {255, 0, 0});
    ASSERT_TRUE(units) << units.error().full();
    push_units(*units, 3);
    auto sent =
        read_until([](const auto& texts) { return contains(texts, "FrameAck { seq: 5 }"); });
    for (int seq = 1; seq <= 5; ++seq) {
        EXPECT_TRUE(contains(sent, fmt::format("FrameAck {{ seq: {} }}", seq))) << seq;
    }
    EXPECT_TRUE(contains(sent, "RequestKeyframe"));
    std::string seen;
    EXPECT_TRUE(shows_red_and_blue(seen)) << seen;
}

TEST_F(ViewerX11, InjectedClickArrivesAsInputAndInjectedKeysAreIgnored) {
    XWindowShot shot(xvfb_.display());
    ASSERT_TRUE(shot.wait_for_window({}, 120'000));
    auto input = os::open_xtest_input(xvfb_.display());
    ASSERT_TRUE(input) << input.error().full();
    auto click_at = [&](int16_t x, int16_t y) {
        auto [root_x, root_y] = shot.to_root(x, y);
        os::TargetRect pixel{root_x, root_y, root_x + 1, root_y + 1};
        ASSERT_TRUE((*input)->inject(InputEvent::MouseMove{0, 0}, pixel));
        ASSERT_TRUE((*input)->inject(
            InputEvent::MouseButton{quorvane::proto::MouseButtonKind::Left{}, true}, pixel));
        ASSERT_TRUE((*input)->inject(
            InputEvent::MouseButton{quorvane::proto::MouseButtonKind::Left{}, false}, pixel));
    };
    const std::string release = "Input(MouseButton { button: Left, down: false })";

    click_at(160, 150);
    auto sent = read_until([&](const auto& texts) { return contains(texts, release); });
    ASSERT_TRUE(contains(sent, release));
    // The pointer position comes first, scaled onto the picture; then the button.
    auto move = std::find_if(sent.begin(), sent.end(),
                             [](const auto& text) { return text.starts_with("Input(MouseMove"); });
    ASSERT_NE(move, sent.end());
    EXPECT_LT(move - sent.begin(), std::find(sent.begin(), sent.end(),
                                             "Input(MouseButton { button: Left, down: true })") -
                                       sent.begin());

    // A key through XTest, then a click to know the key had its chance: no key event. The key
    // goes to the window, which has the focus (and holds the keyboard).
    ASSERT_TRUE(shot.wait_for_focus(60000));
    ASSERT_TRUE((*input)->inject(InputEvent::Key{0x1E, false, true}, {}));
    ASSERT_TRUE((*input)->inject(InputEvent::Key{0x1E, false, false}, {}));
    click_at(100, 100);
    sent = read_until([&](const auto& texts) { return contains(texts, release); });
    ASSERT_TRUE(contains(sent, release));
    for (const std::string& text : sent) {
        EXPECT_FALSE(text.starts_with("Input(Key")) << text;
    }
}

// An on-screen keyboard or another tool types through XTest too: its keys reach the host,
// except while an injector of ours is on the display, when any XTest key may be our own.
TEST_F(ViewerX11, XtestKeysAreIgnoredOnlyWhileAnInjectorOfOursIsOnTheDisplay) {
    XWindowShot shot(xvfb_.display());
    ASSERT_TRUE(shot.wait_for_window({}, 60000));
    ASSERT_TRUE(shot.wait_for_focus(60000));
    auto tool = XUserInput::open(xvfb_.display());
    ASSERT_NE(tool, nullptr);
    const std::string press = "Input(Key { scancode: 30, extended: false, down: true })";
    const std::string release = "Input(Key { scancode: 30, extended: false, down: false })";
    const std::string click = "Input(MouseButton { button: Left, down: false })";
    // The tool types A (holding it for `hold`), then clicks the picture so that the key has
    // had its chance.
    const auto type_a = [&](std::chrono::milliseconds hold = 0ms) {
        tool->xtest_key(XUserInput::code_of('a'), true);
        std::this_thread::sleep_for(hold);
        tool->xtest_key(XUserInput::code_of('a'), false);
        auto [x, y] = shot.to_root(100, 100);
        tool->click(static_cast<int16_t>(x), static_cast<int16_t>(y));
        auto sent = read_until([&](const auto& texts) { return contains(texts, click); });
        EXPECT_TRUE(contains(sent, click));
        return sent;
    };

    auto sent = type_a();
    EXPECT_TRUE(contains(sent, press));
    EXPECT_TRUE(contains(sent, release));
    {
        auto injector = os::open_xtest_input(xvfb_.display());
        ASSERT_TRUE(injector) << injector.error().full();
        for (const std::string& text : type_a()) {
            EXPECT_FALSE(text.starts_with("Input(Key")) << text;
        }
        // Held past the server's repeat delay (660 ms): the repeats, which the server sends in
        // the master keyboard's name, are ignored like the press they repeat.
        for (const std::string& text : type_a(1500ms)) {
            EXPECT_FALSE(text.starts_with("Input(Key")) << text;
        }
    }
    // The server notices the injector's closed connection in its own time; the window hears
    // of the sign's end before any key the tool types after that.
    for (int waited_ms = 0; tool->injector_present(); waited_ms += 10) {
        ASSERT_LT(waited_ms, 60000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sent = type_a();
    EXPECT_TRUE(contains(sent, press));
    EXPECT_TRUE(contains(sent, release));
}

}  // namespace
}  // namespace quorvane::test
