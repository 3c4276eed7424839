// The viewer's native window on a private Xvfb display, drawing pictures: when only a part of
// the picture changed (a caret's blink), the window redraws only that part, and what it shows
// is exactly what drawing the whole window shows — at the picture's own size, enlarged and
// reduced, where linear filtering mixes a changed pixel into its neighbours, and where the menu
// bar lies over the change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/window_native.h"
#include "support/scoped_env.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Quorvane — picture";

// A picture of grey stripes and steps, so that filtering has something to mix.
Nv12Image page(uint32_t width, uint32_t height) {
    Nv12Image picture;
    picture.resize(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            picture.y()[y * picture.y_stride + x] =
                static_cast<uint8_t>(40 + (x * 3 + y * 5) % 180);
        }
    }
    std::memset(picture.uv(), 128, picture.uv_stride * ((height + 1) / 2));
    return picture;
}

void serve(NativeWindow& window, std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        window.wait_events(20ms);
    }
}

TEST(WindowPicture, AChangedPartAloneIsRedrawnAndShowsWhatAWholeDrawingShows) {
    test::Xvfb xvfb(800, 600);
    if (!xvfb.ok()) {
        GTEST_SKIP() << "Xvfb is not available";
    }
    test::ScopedEnv display("DISPLAY", xvfb.display());
    auto opened = open_native_window({kTitle, {480, 360}});
    ASSERT_TRUE(opened) << opened.error().full();
    std::unique_ptr<NativeWindow> window = std::move(*opened);
    const std::vector<MenuItem> menu{MenuItem::command("Полный экран", 1)};
    window->set_menu_bar(menu);
    test::XWindowShot shot(xvfb.display());
    ASSERT_TRUE(shot.wait_for_window(kTitle, 60'000));
    serve(*window, 300ms);
    const auto menu_height =
        static_cast<int32_t>(window->window_size().height - window->client_size().height);

    const Nv12Image before = page(320, 200);
    // An 8 x 22 caret; the area given is exactly it, so that the pixels around it that
    // filtering mixes it into are the window's to find.
    auto with_caret = [&](uint32_t left, uint32_t top) {
        Nv12Image after = page(320, 200);
        for (uint32_t y = top; y < top + 22; ++y) {
            std::memset(after.y() + y * after.y_stride + left, 16, 8);
        }
        return after;
    };

    struct Place {
        const char* what;
        WindowRect destination;
        PictureArea caret;
    };
    const Place places[] = {
        {"at its own size", {0, 0, 320, 200}, {100, 50, 8, 22}},
        {"enlarged 1.5 times", {7, 3, 480, 300}, {100, 50, 8, 22}},
        {"reduced to 0.75", {21, 11, 240, 150}, {100, 50, 8, 22}},
        {"under the menu bar", {0, -30, 320, 200}, {100, 16, 8, 22}},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        const WindowRect& to = place.destination;
        window->set_picture(before, PictureArea::whole(before));
        ASSERT_TRUE(window->present(to));
        window->set_picture(with_caret(place.caret.left, place.caret.top), place.caret);
        ASSERT_TRUE(window->present(to));
        const test::WindowPixels changed = shot.pixels();
        ASSERT_FALSE(changed.empty());
        const double scale = static_cast<double>(to.width) / 320;
        const int caret_x = to.left + static_cast<int>((place.caret.left + 4) * scale);
        const int caret_y = menu_height + to.top + static_cast<int>((place.caret.top + 18) * scale);
        EXPECT_TRUE(test::near_colour(changed.at(caret_x, caret_y), 0x000000, 24))
            << "the caret is not shown";

        // A whole drawing of the same picture (the menu bar set again asks for one).
        window->set_menu_bar(menu);
        serve(*window, 200ms);
        const test::WindowPixels whole = shot.pixels();
        ASSERT_EQ(whole.rgb.size(), changed.rgb.size());
        int differing = 0;
        for (size_t i = 0; i < whole.rgb.size(); ++i) {
            differing += whole.rgb[i] != changed.rgb[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0) << "pixels the change's drawing left unlike a whole drawing";
    }
}

}  // namespace
}  // namespace quorvane::os
