#include "os/x11/viewer_indicator_x11.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using Place = std::pair<int32_t, int32_t>;

TEST(ViewerIndicatorPlace, DefaultCornerAndClamping) {
    struct Case {
        std::optional<Place> wanted;
        int32_t left, top, right, bottom;
        Place expected;
    };
    const Case cases[] = {
        // 16 px from the right and the top edge of the work area.
        {std::nullopt, 0, 0, 1280, 720, {1280 - 162 - 16, 16}},
        {std::nullopt, 100, 30, 900, 600, {900 - 162 - 16, 46}},
        // A work area narrower than the box: its left edge; lower than it: its top.
        {std::nullopt, 50, 0, 150, 20, {50, 0}},
        // A dropped place is kept inside the area...
        {Place{300, 200}, 0, 0, 1280, 720, {300, 200}},
        // ...and moved back into it when the monitor is smaller or elsewhere.
        {Place{2000, -50}, 0, 0, 1280, 720, {1280 - 162, 0}},
        {Place{-400, 900}, 0, 0, 1280, 720, {0, 720 - 34}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_indicator(c.wanted, c.left, c.top, c.right, c.bottom), c.expected)
            << c.left << " " << c.top << " " << c.right << " " << c.bottom;
    }
}

class ViewerIndicatorTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }

    // Lets the box handle its events until `done` holds (a generous limit).
    bool pump_until(ViewerIndicator& indicator, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            indicator.handle_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool has_white_text(test::XWindowShot& shot) {
        const auto pixels = shot.pixels();
        if (pixels.empty()) {
            return false;
        }
        for (int y = 0; y < pixels.height; ++y) {
            for (int x = 0; x < pixels.width; ++x) {
                if (test::near_colour(pixels.at(x, y), 0xFFFFFF, 30)) {
                    return true;
                }
            }
        }
        return false;
    }

    test::Xvfb xvfb_{1280, 720};
};

TEST_F(ViewerIndicatorTest, ShowsTheCountAndComesBackWhereItWasDropped) {
    ViewerIndicator indicator(xvfb_.display());
    test::XWindowShot shot(xvfb_.display());

    indicator.show_viewer_count(2);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 2");
    EXPECT_EQ(shot.size(), (std::pair<uint16_t, uint16_t>{162, 34}));
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{1102, 16}));
    ASSERT_TRUE(pump_until(indicator, [&] { return has_white_text(shot); }));
    const auto pixels = shot.pixels();
    EXPECT_TRUE(test::near_colour(pixels.at(1, 1), 0x15202B, 4));
    EXPECT_FALSE(shot.focused());

    // The new text goes over the box's own connection: the server may answer this test's
    // question about the title before it has read that.
    indicator.show_viewer_count(5);
    EXPECT_TRUE(pump_until(indicator, [&] { return shot.title() == "Зрителей: 5"; }))
        << shot.title();

    // Gone at 0, back at the same corner.
    indicator.show_viewer_count(0);
    ASSERT_TRUE(pump_until(indicator, [&] { return !shot.find_window("Зрителей: "); }));
    indicator.show_viewer_count(1);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 1");
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{1102, 16}));

    // Dragged with the mouse to another place, which it keeps when it comes back.
    auto input = test::XUserInput::open(xvfb_.display());
    ASSERT_TRUE(input);
    input->move(1122, 26);
    input->button(1, true);
    input->sync();
    input->move(700, 300);
    input->move(400, 300);
    input->sync();
    input->button(1, false);
    input->sync();
    ASSERT_TRUE(pump_until(indicator, [&] { return indicator.remembered_position().has_value(); }));
    EXPECT_EQ(indicator.remembered_position(), (std::optional<Place>{Place{380, 290}}));
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{380, 290}));
    EXPECT_FALSE(shot.focused());

    indicator.show_viewer_count(0);
    ASSERT_TRUE(pump_until(indicator, [&] { return !shot.find_window("Зрителей: "); }));
    indicator.show_viewer_count(3);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.title(), "Зрителей: 3");
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{380, 290}));
}

// A test's own X connection that changes the root's properties as a window manager would
// and watches the box's.
class XProbe {
  public:
    explicit XProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XProbe() { xcb_disconnect(c_); }
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
        free(reply);
        return a;
    }
    void set_work_area(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        const uint32_t area[] = {x, y, width, height};
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_WORKAREA"),
                            XCB_ATOM_CARDINAL, 32, 4, area);
        xcb_aux_sync();
    }
    void watch_properties(xcb_window_t window) {
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
        xcb_aux_sync();
    }
    // The changes of `property` that the server reported so far.
    int changes_so_far(xcb_atom_t property) {
        xcb_aux_sync();
        int seen = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == property) {
                ++seen;
            }
            free(event);
        }
        return seen;
    }

  private:
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
};

// The default corner is measured from the desktop's work area (a panel along the top here),
// and the text is set only when the count changes.
TEST_F(ViewerIndicatorTest, DefaultCornerInTheWorkAreaAndTextSetOnlyOnChange) {
    XProbe probe(xvfb_.display());
    probe.set_work_area(0, 40, 1200, 680);
    ViewerIndicator indicator(xvfb_.display());
    test::XWindowShot shot(xvfb_.display());
    indicator.show_viewer_count(3);
    ASSERT_TRUE(shot.wait_for_window("Зрителей: ", 60000));
    EXPECT_EQ(shot.to_root(0, 0), (std::pair<int32_t, int32_t>{1200 - 162 - 16, 56}));

    probe.watch_properties(shot.window());
    indicator.show_viewer_count(3);
    indicator.show_viewer_count(4);
    indicator.show_viewer_count(5);
    // Once the server shows 5 it has reported every change before: 4 and 5, none for the
    // repeated 3.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (shot.title() != "Зрителей: 5" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(probe.changes_so_far(probe.atom("_NET_WM_NAME")), 2);
}

TEST(ViewerIndicatorNoDisplay, NothingShownAndNoFailure) {
    ViewerIndicator indicator(":no-such-display");
    indicator.show_viewer_count(4);
    EXPECT_EQ(indicator.event_fd(), -1);
    indicator.handle_events();
    indicator.show_viewer_count(0);
}

}  // namespace
}  // namespace quorvane::os
