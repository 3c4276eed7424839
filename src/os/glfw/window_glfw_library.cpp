#include "os/glfw/window_glfw_library.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "os/glfw/window_glfw_x11.h"
#include "os/x_connection_lock.h"

namespace quorvane::os {
namespace {

constexpr std::string_view kLogTarget = "quorvane::win::window";

void log_glfw_error(int code, const char* description) {
    log_debug(kLogTarget, "GLFW {}: {}", code, description != nullptr ? description : "");
}

std::mutex glfw_mutex;
int glfw_users = 0;

// Mesa unloads its GL driver when GLFW closes its display and loads it again (with LLVM) for the
// next window; each load leaves allocations of the driver's own behind, and once the driver is
// unmapped a leak report can no longer name it. Loaded drivers stay for the life of the process.
void keep_gl_driver_loaded() {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.ends_with("_dri.so") || name.find("libgallium") != std::string_view::npos) {
                static_cast<std::vector<std::string>*>(found)->emplace_back(name);
            }
            return 0;
        },
        &drivers);
    // Outside the walk, which holds the loader's lock: loads nothing, only marks what is loaded.
    for (const std::string& driver : drivers) {
        dlopen(driver.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

}  // namespace

Status acquire_glfw() {
    std::lock_guard lock(glfw_mutex);
    if (glfw_users == 0) {
        glfwSetErrorCallback(log_glfw_error);
        auto x_lock = lock_x_connections();  // glfwInit opens a display of its own
        if (glfwInit() != GLFW_TRUE) {
            const char* description = nullptr;
            glfwGetError(&description);
            return failf("GLFW не запустился: {}", description != nullptr ? description : "");
        }
        x11_display_opened();
    }
    ++glfw_users;
    return {};
}

void release_glfw() {
    std::lock_guard lock(glfw_mutex);
    if (--glfw_users == 0) {
        keep_gl_driver_loaded();
        glfwTerminate();
    }
}

void hint_gl33_core_context() {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

}  // namespace quorvane::os
