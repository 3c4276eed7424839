// The prompt window: GLFW for the window and its OpenGL context, Dear ImGui with its GLFW
// back-end for the widgets and their input. The key callback counts Enter and Escape before
// handing the key to the widgets, so the owner sees every press, wherever the focus is.
#define GLFW_INCLUDE_NONE
#include "os/glfw/window_prompt.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <utility>

#include "os/glfw/window_glfw_library.h"
#include "os/glfw/window_imgui_context.h"
#include "os/glfw/window_imgui_ui.h"

namespace quorvane::os {
namespace {

// Without input the window still draws now and then: the text caret blinks.
constexpr double kIdleWaitSeconds = 0.5;
// Frames drawn after any input before waiting again: a widget may take a frame to react.
constexpr int kFramesAfterInput = 2;
constexpr float kHeadingScale = 1.35f;

struct KeyCounts {
    unsigned enter = 0;
    unsigned escape = 0;
};

// What the GLFW callbacks gather between two frames.
struct Gathered {
    KeyCounts keys;
    int frames_owed = kFramesAfterInput;
};

Gathered& gathered(GLFWwindow* window) {
    return *static_cast<Gathered*>(glfwGetWindowUserPointer(window));
}

void owe_frames(GLFWwindow* window) {
    gathered(window).frames_owed = kFramesAfterInput;
}

void install_input_callbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
        if (action == GLFW_PRESS || action == GLFW_REPEAT) {
            KeyCounts& keys = gathered(w).keys;
            if (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER) {
                ++keys.enter;
            } else if (key == GLFW_KEY_ESCAPE) {
                ++keys.escape;
            }
        }
        owe_frames(w);
        ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int code_point) {
        owe_frames(w);
        ImGui_ImplGlfw_CharCallback(w, code_point);
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        owe_frames(w);
        ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        owe_frames(w);
        ImGui_ImplGlfw_ScrollCallback(w, x, y);
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        owe_frames(w);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        owe_frames(w);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    // The widgets read the pointer position themselves; a move only asks for a frame.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { owe_frames(w); });
    glfwSetWindowRefreshCallback(window, owe_frames);
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { owe_frames(w); });
}

class ImGuiPromptFrame final : public PromptFrame {
  public:
    ImGuiPromptFrame(KeyCounts keys, float scale) : keys_(keys), scale_(scale) {}

    void heading(std::string_view text) override {
        place();
        ImGui::SetWindowFontScale(kHeadingScale);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::SetWindowFontScale(1.0f);
    }

    void wrapped_label(std::string_view text) override {
        place();
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
    }

    void vertical_space(float points) override {
        place();
        ImGui::Dummy(ImVec2(0, points * scale_));
    }

    void text_field(std::string& text, const TextFieldLook& look) override {
        place();
        ImGui::PushID(next_id_++);
        if (look.take_focus) {
            ImGui::SetKeyboardFocusHere();
        }
        ImGui::SetNextItemWidth(-FLT_MIN);
        const std::string hint(look.hint);
        ImGui::InputTextWithHint("##text_field", hint.c_str(), &text,
                                 look.masked ? ImGuiInputTextFlags_Password : 0);
        ImGui::PopID();
    }

    void checkbox(std::string_view label, bool& checked) override {
        place();
        const std::string text(label);
        ImGui::Checkbox(text.c_str(), &checked);
    }

    bool button(std::string_view label, bool enabled) override {
        place();
        const std::string text(label);
        ImGui::BeginDisabled(!enabled);
        bool clicked = ImGui::Button(text.c_str());
        ImGui::EndDisabled();
        return clicked && enabled;
    }

    void horizontal(const std::function<void()>& row) override {
        bool outer = std::exchange(in_row_, true);
        bool outer_first = std::exchange(first_in_row_, true);
        row();
        in_row_ = outer;
        first_in_row_ = outer_first;
    }

    unsigned key_presses(PromptKey key) const override {
        return key == PromptKey::Enter ? keys_.enter : keys_.escape;
    }

    void close_window() override { closing_ = true; }
    bool closing() const { return closing_; }

  private:
    // Items of a row go on the line of the one before.
    void place() {
        if (in_row_ && !std::exchange(first_in_row_, false)) {
            ImGui::SameLine();
        }
    }

    const KeyCounts keys_;
    const float scale_;
    bool in_row_ = false;
    bool first_in_row_ = false;
    int next_id_ = 0;
    bool closing_ = false;
};

// The window, its widgets and GLFW, released in the reverse order of their making.
class PromptWindow {
  public:
    ~PromptWindow() {
        if (window_ != nullptr) {
            glfwMakeContextCurrent(window_);
            if (widgets_) {
                widgets_->make_current();
                if (platform_) {
                    ImGui_ImplGlfw_Shutdown();
                }
                widgets_.reset();
            }
            glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(window_);
        }
        if (glfw_acquired_) {
            release_glfw();
        }
    }

    Status open(const PromptWindowOptions& options) {
        QV_TRY(acquire_glfw());
        glfw_acquired_ = true;
        glfwDefaultWindowHints();
        hint_gl33_core_context();
        glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        // Shown once the first frames have been drawn, so that the field has the focus by then.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        int width = static_cast<int>(std::clamp<uint32_t>(options.size.width, 1, 16384));
        int height = static_cast<int>(std::clamp<uint32_t>(options.size.height, 1, 16384));
        window_ = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
        // The hints are process-wide: the next window starts from the defaults again.
        glfwDefaultWindowHints();
        if (window_ == nullptr) {
            const char* description = nullptr;
            glfwGetError(&description);
            return failf("окно не создано: {}", description != nullptr ? description : "");
        }
        glfwSetWindowUserPointer(window_, &gathered_);
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(0);
        float x_scale = 1;
        float y_scale = 1;
        glfwGetWindowContentScale(window_, &x_scale, &y_scale);
        scale_ = std::max(x_scale, 0.1f);
        widgets_ = QV_TRY(WidgetContext::create(scale_));
        if (!ImGui_ImplGlfw_InitForOpenGL(window_, /*install_callbacks=*/false)) {
            return fail("ImGui: GLFW не подключился");
        }
        platform_ = true;
        install_input_callbacks(window_);
        return {};
    }

    Status run(const std::function<void(PromptFrame&)>& update) {
        for (int frame = 0;; ++frame) {
            if (glfwWindowShouldClose(window_) == GLFW_TRUE) {
                return {};
            }
            bool closing = QV_TRY(draw(update));
            if (closing) {
                return {};
            }
            if (frame == 1) {
                glfwShowWindow(window_);
            }
            if (gathered_.frames_owed > 0 || widgets_settling()) {
                gathered_.frames_owed = std::max(gathered_.frames_owed - 1, 0);
                glfwPollEvents();
            } else {
                glfwWaitEventsTimeout(kIdleWaitSeconds);
            }
        }
    }

  private:
    // Draws one frame; true when the owner closed the window in it.
    Result<bool> draw(const std::function<void(PromptFrame&)>& update) {
        glfwMakeContextCurrent(window_);
        widgets_->make_current();
        ImGuiPromptFrame frame(std::exchange(gathered_.keys, {}), scale_);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        constexpr ImGuiWindowFlags kFlags =
            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
            ImGuiWindowFlags_NoBringToFrontOnFocus;
        if (ImGui::Begin("##prompt", nullptr, kFlags)) {
            update(frame);
        }
        ImGui::End();
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        if (GLenum error = glGetError(); error != GL_NO_ERROR) {
            return failf("OpenGL: ошибка 0x{:X}", error);
        }
        return frame.closing();
    }

    GLFWwindow* window_ = nullptr;
    bool glfw_acquired_ = false;
    std::unique_ptr<WidgetContext> widgets_;
    bool platform_ = false;
    float scale_ = 1;
    Gathered gathered_;
};

}  // namespace

Status run_prompt_window(const PromptWindowOptions& options,
                         const std::function<void(PromptFrame&)>& update) {
    PromptWindow window;
    QV_TRY_CTX(window.open(options), "окно запроса");
    return window.run(update);
}

}  // namespace quorvane::os
