#include "os/glfw/window_glfw_x11.h"

#include <GL/gl.h>
#include <GL/glx.h>

#include <cstdlib>
#include <string_view>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

// GLFW's native access, declared here: its own header would pull in RandR.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" Display* glfwGetX11Display(void);
extern "C" GLXWindow glfwGetGLXWindow(GLFWwindow* window);

namespace quorvane::os {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) {
        return false;
    }
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t end = rest.find(' ');
        if (rest.substr(0, end) == name) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

uint32_t x11_window_of(GLFWwindow* window) {
    return static_cast<uint32_t>(glfwGetX11Window(window));
}

std::string x11_display_name() {
    // GLFW opens the display that DISPLAY names.
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

std::optional<X11PartialShow> x11_partial_show(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const GLXWindow drawable = glfwGetGLXWindow(window);
    if (display == nullptr || drawable == None) {
        return std::nullopt;
    }
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    auto copy = reinterpret_cast<CopySubBuffer>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    if (!has_extension(extensions, "GLX_MESA_copy_sub_buffer") || copy == nullptr) {
        return std::nullopt;
    }
    std::function<bool()> keeps_last_frame;
    if (has_extension(extensions, "GLX_EXT_buffer_age")) {
        keeps_last_frame = [display, drawable] {
            unsigned int age = 0;
            glXQueryDrawable(display, drawable, GLX_BACK_BUFFER_AGE_EXT, &age);
            return age == 1;
        };
    } else {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const std::string_view name = renderer != nullptr ? renderer : "";
        if (!name.starts_with("llvmpipe") && !name.starts_with("softpipe")) {
            return std::nullopt;
        }
        keeps_last_frame = [] { return true; };
    }
    return X11PartialShow{
        std::move(keeps_last_frame),
        [display, drawable, copy](int32_t left, int32_t bottom, int32_t width, int32_t height) {
            copy(display, drawable, left, bottom, width, height);
        }};
}

}  // namespace quorvane::os
