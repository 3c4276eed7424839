// The application window of the windowed program: one native window whose content the
// application draws with Dear ImGui, frame by frame. The window draws only when something asks
// for a frame (input, a repaint request from any thread, or a timed request), and sleeps in
// between.
//
// `GuiContext` is what the application keeps of the window: its thread-safe part (repaint
// requests, show and hide) may be called from any thread for as long as anyone holds it, and
// does nothing once the window is gone. The rest is for the GUI thread, inside a frame.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "os/window_native.h"

struct ImFont;

namespace quorvane::os {

// A picture uploaded for drawing with ImGui::Image; released on the GUI thread by its owner.
class GuiTexture {
  public:
    virtual ~GuiTexture() = default;
    // What ImGui draws it by (an ImTextureID).
    virtual void* id() const = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
};

// Keys whose presses the window counts between two frames, wherever the keyboard focus is
// (a press and its release may both arrive before the next frame).
enum class GuiKey { Enter, Escape };

class GuiContext {
  public:
    virtual ~GuiContext() = default;

    // Any thread. Asks for one more frame as soon as possible.
    virtual void request_repaint() = 0;
    // Any thread. Asks for a frame after `delay` (an earlier request wins).
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Any thread. Shows the window (raised and focused) or hides it.
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    // Any thread. Whether the window is shown on the screen.
    virtual bool window_visible() const = 0;
    // The X window of the native window; 0 before it exists.
    virtual uint64_t native_handle() const = 0;

    // GUI thread, inside a frame. Whether the user asked to close the window since the previous
    // frame; taking the request cancels the close. A request nobody takes closes the window
    // and ends the window's loop.
    virtual bool take_close_request() = 0;
    // GUI thread. Presses of `key` (repeats included) that arrived for this frame.
    virtual unsigned key_presses(GuiKey key) const = 0;
    // GUI thread. Uploads an RGBA picture (rows from the top, no padding).
    virtual Result<std::shared_ptr<GuiTexture>> create_texture(std::span<const uint8_t> rgba,
                                                               uint32_t width, uint32_t height) = 0;
    // GUI thread. Puts text on the clipboard.
    virtual void set_clipboard_text(const std::string& text) = 0;
    // GUI thread. Ends the window's loop once this frame is done.
    virtual void close_window() = 0;
};

// What the window shell drives: one update per drawn frame, on the GUI thread.
class GuiApp {
  public:
    virtual ~GuiApp() = default;
    virtual void update(GuiContext& context) = 0;
};

// The faces and sizes (in points) a window draws its texts in. Each face is baked only at its
// own sizes: every font costs time before the first frame (baking, and the upload of the
// atlas). The first regular size is the default font.
struct GuiFonts {
    std::vector<float> regular;
    std::vector<float> strong;
    std::vector<float> mono;
    std::vector<float> strong_mono;
};

struct GuiWindowOptions {
    std::string title;
    // The application id (the X class of the window).
    std::string app_id;
    WindowSize size;
    WindowSize min_size;
    bool resizable = true;
    bool always_on_top = false;
    // Opened hidden; the window then appears only when asked to show.
    bool start_hidden = false;
    // The window's icon: 32 x 32 RGBA rows from the top; empty for none.
    std::vector<uint8_t> icon_rgba;
    // The faces and sizes the application draws text in; empty: the widgets' own size.
    GuiFonts fonts;
    // Red, green, blue, alpha, each 0..1.
    std::array<float, 4> clear_colour{0, 0, 0, 1};
    // Where ImGui keeps the windows' places between runs; empty keeps nothing.
    std::string memory_file;
};

// Creates the application once the window and its ImGui context exist. No application (a null
// one) ends the window before it shows anything.
using GuiAppFactory = std::function<Result<std::unique_ptr<GuiApp>>(std::shared_ptr<GuiContext>)>;

// Opens the window on $DISPLAY and runs its loop on the calling thread until the window
// closes (a close request nobody takes, or `close_window`). The application is made once the
// window exists and released before it goes. Fails when the window cannot be opened or drawn.
Status run_gui_window(const GuiWindowOptions& options, const GuiAppFactory& create);

// GUI thread, inside a frame: the loaded font nearest to `points` in the chosen face (a
// strong face not loaded falls back to the plain one of its kind).
ImFont* gui_font(float points, bool strong = false, bool mono = false);

}  // namespace quorvane::os
