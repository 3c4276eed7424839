#include "os/glfw/window_glfw_x11.h"

#include <cstdlib>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// GLFW's native access, declared here: its own header would pull in Xlib and RandR.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);

namespace quorvane::os {

uint32_t x11_window_of(GLFWwindow* window) {
    return static_cast<uint32_t>(glfwGetX11Window(window));
}

std::string x11_display_name() {
    // GLFW opens the display that DISPLAY names.
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace quorvane::os
