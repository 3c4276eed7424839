/*
 * Shares one GLFW initialisation between its users by counting them under a mutex: the first
 * acquire starts the library and the last release ends it.
 */
#include "os/window_glfw_library.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <mutex>

#include "common/log.h"
#include "os/x_connection.h"

namespace quorvane::os {
namespace {

constexpr std::string_view kLogTarget = "quorvane::win::window";

void log_glfw_error(int code, const char* description) {
    log_debug(kLogTarget, "GLFW {}: {}", code, description != nullptr ? description : "");
}

std::mutex glfw_mutex;
int glfw_users = 0;

}  // namespace

Status acquire_glfw() {
    std::lock_guard lock(glfw_mutex);
    if (glfw_users == 0) {
        // Set before glfwInit, which GLFW allows, so that its errors are logged too.
        glfwSetErrorCallback(log_glfw_error);
        auto x_lock = lock_x_connections();  // glfwInit opens a display of its own
        if (glfwInit() != GLFW_TRUE) {
            const char* description = nullptr;
            glfwGetError(&description);
            // The count stays 0, so a later acquire tries again; a failed acquire must not be
            // released.
            return failf("GLFW не запустился: {}", description != nullptr ? description : "");
        }
    }
    ++glfw_users;
    return {};
}

void release_glfw() {
    std::lock_guard lock(glfw_mutex);
    if (--glfw_users == 0) {
        glfwTerminate();
    }
}

// Hints apply to windows created afterwards, and glfwInit resets them, so call this after
// acquire_glfw.
void hint_gl33_core_context() {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

}  // namespace quorvane::os
