// The native window of the viewer: a top-level window with a menu bar, a picture area that
// shows NV12 pictures, pop-up menus, a strip drawn over the top of the picture in full screen,
// simple modal questions, and the keyboard and mouse input of the picture area. The viewer's
// logic reaches the window only through this interface, so it runs against a double in tests.
//
// Coordinates are pixels of the picture area ("client area"): the window without its menu
// bar. All calls come from the one thread that opened the window, except the waker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "os/input_scancodes.h"
#include "os/keyboard_layout.h"
#include "os/video_image.h"

namespace quorvane::os {

struct WindowSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct WindowPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const WindowPoint&) const = default;
};

struct WindowRect {
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

enum class PointerButton { Left, Right, Middle, X1, X2 };

// One entry of a menu: a command, a separator or a sub-menu. A "\t" in a command's text
// separates the shortcut shown at the right.
struct MenuItem {
    enum class Kind { Command, Separator, Popup };
    Kind kind = Kind::Command;
    std::string text;
    uint32_t id = 0;
    bool checked = false;
    std::vector<MenuItem> items;  // Popup only

    static MenuItem command(std::string text, uint32_t id, bool checked = false) {
        return {Kind::Command, std::move(text), id, checked, {}};
    }
    static MenuItem separator() { return {Kind::Separator, {}, 0, false, {}}; }
    static MenuItem popup(std::string text, std::vector<MenuItem> items) {
        return {Kind::Popup, std::move(text), 0, false, std::move(items)};
    }
    bool operator==(const MenuItem&) const = default;
};

// The strip drawn at the top of a full-screen window: a filled rectangle with three cells of
// centred text, in window coordinates. Clicks on it come back as `BarClicked`.
struct BarView {
    WindowRect rect;
    uint32_t background_rgb = 0;  // 0xRRGGBB
    uint32_t text_rgb = 0;
    struct Cell {
        int32_t left = 0;  // relative to the strip
        int32_t right = 0;
        std::string text;
        bool operator==(const Cell&) const = default;
    };
    std::vector<Cell> cells;
    bool operator==(const BarView&) const = default;
};

namespace window_event {
// The user asked to close the window.
struct CloseRequested {};
// The picture area changed size.
struct Resized {};
struct FocusChanged {
    bool focused = false;
};
// A key of the picture area. `injected`: the event may be this machine's own input injection
// (it came from an XTEST device while an injector of ours was present on the display), not
// the user's. `group`: the keyboard layout the user had switched to when the key went (0 for
// the first).
struct Key {
    ScanCode scan;
    uint8_t keycode = 0;  // the X key code
    bool down = false;
    bool injected = false;
    uint8_t group = 0;
};
struct PointerMove {
    WindowPoint at;
};
struct Button {
    PointerButton button = PointerButton::Left;
    bool down = false;
    WindowPoint at;
};
// Wheel travel in the unit of 120 per notch.
struct Wheel {
    int16_t dx = 0;
    int16_t dy = 0;
};
// A menu or pop-up item was chosen.
struct MenuCommand {
    uint32_t id = 0;
};
// A menu of the menu bar opened.
struct MenuOpened {};
// A click released on the full-screen strip, `x` relative to its left edge.
struct BarClicked {
    int32_t x = 0;
    uint32_t width = 0;
};
// The window went away under its owner: another program destroyed it, or the display's
// connection was lost. The last event of the window; it draws and asks nothing more.
struct Lost {
    std::string_view reason;  // a text of the window's own, which lives as long as the program
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::CloseRequested, window_event::Resized, window_event::FocusChanged,
                 window_event::Key, window_event::PointerMove, window_event::Button,
                 window_event::Wheel, window_event::MenuCommand, window_event::MenuOpened,
                 window_event::BarClicked, window_event::Lost>;

class NativeWindow {
  public:
    virtual ~NativeWindow() = default;

    // Waits up to `timeout` for input or a wake-up and gives what arrived (maybe nothing).
    virtual std::vector<WindowEvent> wait_events(std::chrono::milliseconds timeout) = 0;
    // A callable that ends a wait of `wait_events` early, from any thread, for as long as the
    // window lives (afterwards it does nothing).
    virtual std::function<void()> waker() = 0;

    virtual void set_title(const std::string& title) = 0;
    virtual WindowSize client_size() = 0;
    // The whole window (in full screen: the monitor it covers).
    virtual WindowSize window_size() = 0;
    // What draws the pictures (the OpenGL renderer's name).
    virtual std::string renderer_name() = 0;
    // Dots per inch of the window's monitor, 96 for an unscaled one.
    virtual uint32_t dpi() = 0;

    // Takes a copy of the picture to draw from now on; only `changed` differs from the picture
    // given before (PictureArea::whole when that is not known).
    virtual void set_picture(const Nv12Image& picture, const PictureArea& changed) = 0;
    // Draws the picture into `destination` (black around it) with the menus and the strip over
    // it, and shows the result.
    virtual Status present(const WindowRect& destination) = 0;

    virtual void set_menu_bar(std::vector<MenuItem> menu) = 0;
    // Opens a pop-up menu at `at` (window coordinates); a choice arrives as `MenuCommand`.
    virtual void show_popup_menu(std::vector<MenuItem> menu, WindowPoint at) = 0;
    virtual void set_bar(std::optional<BarView> bar) = 0;

    // The pointer in window coordinates; nothing when it cannot be read.
    virtual std::optional<WindowPoint> cursor_position() = 0;
    virtual bool is_focused() = 0;
    virtual bool is_minimised() = 0;
    virtual void minimise() = 0;
    // Covers the monitor the window is on (hiding the menu bar), or goes back to the window.
    virtual Status set_fullscreen(bool on) = 0;
    // While on, every key of the keyboard goes to this window, the desktop's own shortcuts
    // included.
    virtual Status set_keyboard_grab(bool on) = 0;
    virtual bool caps_lock_on() = 0;
    // The layout that says which characters the keys type.
    virtual KeyboardLayout& keyboard_layout() = 0;

    // Modal: waits until the user answers; false when the window is closed meanwhile.
    virtual bool ask_yes_no(const std::string& caption, const std::string& text) = 0;
    virtual void show_warning(const std::string& caption, const std::string& text) = 0;
};

struct NativeWindowOptions {
    std::string title;
    WindowSize client_size;
    // Called at most once, from another thread, as soon as the window is found gone: before
    // its `Lost` event can be taken, which waits until the owner's thread is free of what it
    // is drawing or decoding. May be empty.
    std::function<void()> lost;
};

// The size of the primary monitor; nothing when there is no display.
std::optional<WindowSize> primary_screen_size();

// Opens and shows the window on $DISPLAY and gives it the focus.
Result<std::unique_ptr<NativeWindow>> open_native_window(const NativeWindowOptions& options);

}  // namespace quorvane::os
