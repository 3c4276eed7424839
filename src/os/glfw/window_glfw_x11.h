// What the GLFW window needs of its X11 side, kept apart so that Xlib's macros stay out of
// every other file.
#pragma once

#include <cstdint>
#include <string>

struct GLFWwindow;

namespace quorvane::os {

// The X window of a GLFW window.
uint32_t x11_window_of(GLFWwindow* window);
// The name of the display GLFW is connected to (as DISPLAY gives it).
std::string x11_display_name();

}  // namespace quorvane::os
