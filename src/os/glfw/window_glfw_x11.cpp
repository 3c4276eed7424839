#include "os/glfw/window_glfw_x11.h"

#include <GL/gl.h>
#include <GL/glx.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "common/log.h"

// The display's inner lock, which extension libraries take as Xlib does; last, as it defines
// min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

// GLFW's native access, declared here: its own header would pull in RandR.
extern "C" unsigned long glfwGetX11Window(GLFWwindow* window);
extern "C" Display* glfwGetX11Display(void);
extern "C" GLXWindow glfwGetGLXWindow(GLFWwindow* window);

namespace quorvane::os {
namespace {

using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);

constexpr std::string_view kLogTarget = "quorvane::win::window";

std::atomic<bool> display_lost{false};
std::mutex gone_mutex;
// The windows that requests found gone (few: each one ends its window's loop).
std::set<uint32_t>& gone_windows() {
    static auto* windows = new std::set<uint32_t>;
    return *windows;
}

int log_x_error(Display*, XErrorEvent* error) {
    log_debug(kLogTarget, "ошибка X {} (запрос {}.{}, ресурс 0x{:X})", error->error_code,
              error->request_code, error->minor_code, error->resourceid);
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        std::lock_guard lock(gone_mutex);
        gone_windows().insert(static_cast<uint32_t>(error->resourceid));
    }
    return 0;
}

int note_display_loss(Display*) {
    if (!display_lost.exchange(true)) {
        log_warn(kLogTarget, "соединение с дисплеем X разорвано");
    }
    return 0;
}

// Xlib leaves a lost display marked, and every later call on it returns at once. It also
// leaves the display locked for the thread that met the loss, so that nobody else uses it
// while that thread ends the process; the process goes on instead (to close its connections
// first), and any other thread would wait for that lock for ever: a waker, or the OpenGL
// library's own teardown at exit. Xlib also let go of the display's inner lock before it
// called the handlers, while the call that met the loss still lets go of it once more as it
// returns: it is taken again here, or that second release could free the lock under another
// thread inside Xlib.
void carry_on_after_loss(Display* display, void*) {
    XUnlockDisplay(display);
    LockDisplay(display);
}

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

void x11_keep_display_errors() {
    XSetErrorHandler(log_x_error);
    XSetIOErrorHandler(note_display_loss);
    if (Display* display = glfwGetX11Display()) {
        XSetIOErrorExitHandler(display, carry_on_after_loss, nullptr);
    }
}

void x11_display_opened() {
    display_lost = false;
    {
        std::lock_guard lock(gone_mutex);
        gone_windows().clear();
    }
    x11_keep_display_errors();
}

bool x11_display_lost() {
    return display_lost.load();
}

bool x11_window_gone(uint32_t window) {
    std::lock_guard lock(gone_mutex);
    return gone_windows().count(window) != 0;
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
