// The real viewer window on Xvfb with Mesa: pictures decoded from H.264 reach the screen
// letterboxed, a click injected through XTest comes back as input events, and keys injected
// through XTest are ignored (they are what this machine's own injection produces).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/viewer/open_viewer_window.h"
#include "os/input_local.h"
#include "proto/debug_text.h"
#include "support/h264_stream.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using quorvane_proto::InputEvent;

struct Freed {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

// The one mapped top-level window of the display and a way to read its pixels.
class WindowShot {
  public:
    explicit WindowShot(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~WindowShot() { xcb_disconnect(c_); }

    bool find_window() {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c_, xcb_query_tree(c_, screen->root), nullptr));
        if (!tree) {
            return false;
        }
        xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, children[i]), nullptr));
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                window_ = children[i];
                return true;
            }
        }
        return false;
    }

    // The window's pixels as 0xRRGGBB, row by row.
    std::vector<uint32_t> pixels(uint16_t& width, uint16_t& height) {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr));
        if (!geometry) {
            return {};
        }
        width = geometry->width;
        height = geometry->height;
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0, width, height, ~0u),
            nullptr));
        if (!image || xcb_get_image_data_length(image.get()) < width * height * 4) {
            return {};
        }
        const uint8_t* data = xcb_get_image_data(image.get());
        std::vector<uint32_t> out(size_t{width} * height);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] =
                (uint32_t{data[i * 4 + 2]} << 16) | (uint32_t{data[i * 4 + 1]} << 8) | data[i * 4];
        }
        return out;
    }

    // Whether the window has the keyboard focus.
    bool focused() {
        Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return focus && focus->focus == window_;
    }

    // A window point on the root window.
    std::pair<int32_t, int32_t> to_root(int16_t x, int16_t y) {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
            c_, xcb_translate_coordinates(c_, window_, screen->root, x, y), nullptr));
        return reply ? std::pair<int32_t, int32_t>{reply->dst_x, reply->dst_y}
                     : std::pair<int32_t, int32_t>{0, 0};
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_NONE;
};

bool near(uint32_t rgb, uint32_t expected, int tolerance = 40) {
    for (int shift : {16, 8, 0}) {
        int got = static_cast<int>((rgb >> shift) & 0xFF);
        int want = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(got - want) > tolerance) {
            return false;
        }
    }
    return true;
}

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
        std::chrono::milliseconds timeout = 10s) {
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
            out.push_back(**item ? quorvane_proto::debug_text(***item) : "end");
        }
        return out;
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
    for (size_t i = 0; i < units->size(); ++i) {
        viewer::ReceivedFrame frame;
        frame.header = {i + 1,
                        0,
                        0,
                        (*units)[i].keyframe,
                        320,
                        240,
                        static_cast<uint32_t>((*units)[i].data.size()),
                        0};
        frame.data = (*units)[i].data;
        opened_.ui->push_frame(std::move(frame));
    }
    auto sent =
        read_until([](const auto& texts) { return contains(texts, "FrameAck { seq: 3 }"); });
    ASSERT_TRUE(contains(sent, "FrameAck { seq: 3 }"));

    // 320×240 below a menu bar: the picture is narrower than the window, with black columns
    // on both sides; red on its left half, blue on its right.
    WindowShot shot(xvfb_.display());
    ASSERT_TRUE(shot.find_window());
    bool matched = false;
    std::string seen;
    for (int attempt = 0; attempt < 50 && !matched; ++attempt) {
        uint16_t width = 0;
        uint16_t height = 0;
        auto pixels = shot.pixels(width, height);
        if (!pixels.empty() && width == 320 && height == 240) {
            auto at = [&](int x, int y) { return pixels[size_t(y) * width + size_t(x)]; };
            matched = near(at(2, 150), 0x000000, 8) && near(at(90, 150), 0xFF0000) &&
                      near(at(230, 150), 0x0000FF) && near(at(317, 150), 0x000000, 8) &&
                      !near(at(160, 5), 0x000000, 8);  // the menu bar is drawn
            seen = fmt::format("{:06X} {:06X} {:06X} {:06X} {:06X}", at(2, 150), at(90, 150),
                               at(230, 150), at(317, 150), at(160, 5));
        } else {
            seen = fmt::format("{}x{}", width, height);
        }
        if (!matched) {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(matched) << seen;
}

TEST_F(ViewerX11, InjectedClickArrivesAsInputAndInjectedKeysAreIgnored) {
    WindowShot shot(xvfb_.display());
    bool found = false;
    for (int attempt = 0; attempt < 100 && !found; ++attempt) {
        found = shot.find_window();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(found);
    auto input = os::open_xtest_input(xvfb_.display());
    ASSERT_TRUE(input) << input.error().full();
    auto click_at = [&](int16_t x, int16_t y) {
        auto [root_x, root_y] = shot.to_root(x, y);
        os::TargetRect pixel{root_x, root_y, root_x + 1, root_y + 1};
        ASSERT_TRUE((*input)->inject(InputEvent::MouseMove{0, 0}, pixel));
        ASSERT_TRUE((*input)->inject(
            InputEvent::MouseButton{quorvane_proto::MouseButtonKind::Left{}, true}, pixel));
        ASSERT_TRUE((*input)->inject(
            InputEvent::MouseButton{quorvane_proto::MouseButtonKind::Left{}, false}, pixel));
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
    ASSERT_TRUE(shot.focused());
    ASSERT_TRUE((*input)->inject(InputEvent::Key{0x1E, false, true}, {}));
    ASSERT_TRUE((*input)->inject(InputEvent::Key{0x1E, false, false}, {}));
    click_at(100, 100);
    sent = read_until([&](const auto& texts) { return contains(texts, release); });
    ASSERT_TRUE(contains(sent, release));
    for (const std::string& text : sent) {
        EXPECT_FALSE(text.starts_with("Input(Key")) << text;
    }
}

}  // namespace
}  // namespace quorvane::test
