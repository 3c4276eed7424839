// What the GLFW window needs of its X11 side, kept apart so that Xlib's macros stay out of
// every other file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct GLFWwindow;

namespace quorvane::os {

// The X window of a GLFW window.
uint32_t x11_window_of(GLFWwindow* window);

// Xlib's own answer to an error of the display ends the process: a request about a window that
// another program destroyed, and the loss of the connection itself (the X server ended, or
// killed this client). The process would end before it closed its connections with its peers.
// x11_display_opened once GLFW has opened its display; x11_keep_display_errors again before
// each wait, as GLFW puts Xlib's default back after some of its calls. From then on a
// request's error is logged, and a lost connection is remembered (every call on it returns at
// once) for the window loops to end by.
void x11_display_opened();
void x11_keep_display_errors();
// GLFW's display went away since it was opened.
bool x11_display_lost();
// A request about `window` failed because the window was no longer there.
bool x11_window_gone(uint32_t window);
// The name of the display GLFW is connected to (as DISPLAY gives it).
std::string x11_display_name();

// What the OpenGL library of a GLFW window offers for drawing and showing a part of a frame
// alone. The window's context must be current when either is called.
struct X11PartialShow {
    // Whether the back buffer holds the frame shown last, so that a part of it can be drawn
    // again: after a swap it holds that frame where the library says so (its back buffer's
    // age is 1), and always with Mesa's software rasterisers, which copy their one back
    // buffer to the window at a swap; elsewhere it may hold anything.
    std::function<bool()> keeps_last_frame;
    // Shows a rectangle of the back buffer (OpenGL coordinates: origin at the bottom left)
    // without swapping.
    std::function<void(int32_t left, int32_t bottom, int32_t width, int32_t height)> show;
};
// Nothing when the library cannot do both.
std::optional<X11PartialShow> x11_partial_show(GLFWwindow* window);

}  // namespace quorvane::os
