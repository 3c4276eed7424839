// Small prompt windows: a fixed window whose content its owner draws frame by frame from a
// few widgets (heading, label, text field, checkbox, buttons) and that reports the keys
// pressed since the previous frame. The owner's logic sees only `PromptFrame`, so it runs
// against a scripted frame in tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "os/gui_window.h"
#include "os/window_native.h"

namespace quorvane::os {

using PromptKey = GuiKey;

struct TextFieldLook {
    bool masked = false;    // shown as password characters
    std::string_view hint;  // shown while the field is empty
    bool take_focus = false;
};

// One frame of a prompt window: widgets are laid out top to bottom in the order drawn.
// Sizes are in points (pixels at 96 dpi).
class PromptFrame {
  public:
    virtual ~PromptFrame() = default;

    virtual void heading(std::string_view text) = 0;
    // A label that wraps at the window's width.
    virtual void wrapped_label(std::string_view text) = 0;
    virtual void vertical_space(float points) = 0;
    // A single-line field editing `text`, as wide as the room left.
    virtual void text_field(std::string& text, const TextFieldLook& look) = 0;
    virtual void checkbox(std::string_view label, bool& checked) = 0;
    // Whether the button was clicked in this frame; a disabled button is greyed and never is.
    virtual bool button(std::string_view label, bool enabled) = 0;
    // Lays out what `row` draws side by side.
    virtual void horizontal(const std::function<void()>& row) = 0;

    // Key-press events of `key` (repeats included) that arrived for this frame, wherever the
    // keyboard focus is inside the window.
    virtual unsigned key_presses(PromptKey key) const = 0;
    // Closes the window once this frame is done.
    virtual void close_window() = 0;
};

struct PromptWindowOptions {
    std::string title;
    WindowSize size;  // of the content, in points
    bool resizable = true;
    bool always_on_top = false;
};

// Runs a prompt window on $DISPLAY until it closes, through its close box or `close_window`,
// calling `update` for every frame. Fails when the window cannot be opened or drawn.
Status run_prompt_window(const PromptWindowOptions& options,
                         const std::function<void(PromptFrame&)>& update);

}  // namespace quorvane::os
