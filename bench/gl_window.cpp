// What any GLFW window with an OpenGL 3.3 context costs on this machine before our own code
// runs: GLFW's start, the window with its context (the GL driver is loaded and set up here),
// one cleared frame presented, and then a first Dear ImGui frame with its default font and
// one line of text (the renderer's shaders compiled and first drawn with). Measured in a
// fresh process on a private X display with the same software GL as the main window's
// benchmark, with an empty GL shader cache; the main window cannot show its first frame
// sooner than the total. The machine's noise moves a single start by a tenth or more, so it
// starts five times (each a fresh child process) and gives the median.
//
// Usage: bench_gl_window [starts]   (5 by default)
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One start in this (fresh) process: its total in milliseconds, or a negative number.
double measure_once() {
    quorvane::test::TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);

    const auto started = Clock::now();
    if (glfwInit() != GLFW_TRUE) {
        std::fprintf(stderr, "GLFW did not start\n");
        return -1;
    }
    const double init_ms = ms_since(started);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    const auto creating = Clock::now();
    GLFWwindow* window = glfwCreateWindow(1100, 660, "bench", nullptr, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "no window\n");
        return -1;
    }
    glfwMakeContextCurrent(window);
    const double create_ms = ms_since(creating);
    const auto drawing = Clock::now();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
    const double frame_ms = ms_since(drawing);

    const auto widgets = Clock::now();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::Text("Quorvane");
    ImGui::Render();
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    glFinish();
    const double imgui_ms = ms_since(widgets);
    const double total_ms = ms_since(started);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();

    std::printf("glfw init: %.0f ms, ", init_ms);
    std::printf("window with its GL 3.3 context: %.0f ms, ", create_ms);
    std::printf("first cleared frame: %.0f ms, ", frame_ms);
    std::printf("first Dear ImGui frame: %.0f ms, ", imgui_ms);
    std::printf("total: %.0f ms\n", total_ms);
    std::fflush(stdout);
    return total_ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    quorvane::test::Xvfb xvfb(1280, 800);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

    std::vector<double> totals;
    for (int i = 0; i < starts; ++i) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return 1;
        }
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            const double total = measure_once();
            const ssize_t written = ::write(fds[1], &total, sizeof total);
            ::_exit(written == sizeof total && total >= 0 ? 0 : 1);
        }
        ::close(fds[1]);
        double total = -1;
        const ssize_t got = child > 0 ? ::read(fds[0], &total, sizeof total) : -1;
        ::close(fds[0]);
        int status = 0;
        if (child > 0) {
            ::waitpid(child, &status, 0);
        }
        if (got != sizeof total || total < 0) {
            return 1;
        }
        totals.push_back(total);
    }
    std::sort(totals.begin(), totals.end());
    std::printf("total: %.0f ms (median of %d starts)\n", totals[totals.size() / 2], starts);
    return 0;
}
