// The application window shell: GLFW for the window and its OpenGL 3.3 context, Dear ImGui
// with its GLFW back-end for the widgets and their input. The loop sleeps in
// glfwWaitEventsTimeout until input arrives, a repaint is asked for from any thread
// (glfwPostEmptyEvent) or a timed repaint falls due; a few frames follow every input, since a
// widget may take a frame to react. Nothing is drawn while nothing changes. Keys, mouse buttons
// and the wheel reach the widgets one press, release or turn a frame, in the order they came,
// with the text typed between them (window_input_queue.h).
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "os/glfw/window_glfw_library.h"
#include "os/glfw/window_glfw_x11.h"
#include "os/glfw/window_imgui_context.h"
#include "os/glfw/window_imgui_ui.h"
#include "os/glfw/window_input_queue.h"
#include "os/gui_window.h"

namespace quorvane::os {
namespace {

using Clock = std::chrono::steady_clock;

// Frames drawn after any input before waiting again: a widget may take a frame to react.
constexpr int kFramesAfterInput = 2;
// How often changed window places are written to the memory file.
constexpr float kMemorySavingSeconds = 30;

struct KeyCounts {
    unsigned enter = 0;
    unsigned escape = 0;
};

// What every thread may touch: the repaint requests and the show/hide requests, applied by
// the loop. `alive` turns false before GLFW is let go, so that no late request posts to it.
struct SharedRequests {
    std::mutex mutex;
    bool alive = true;
    bool repaint_now = true;
    std::optional<Clock::time_point> deadline;
    enum class Visibility { Unchanged, Show, Hide } visibility = Visibility::Unchanged;
    std::atomic<bool> visible{false};
    std::atomic<uint64_t> handle{0};

    // Called with `mutex` held.
    void wake_loop() const {
        if (alive) {
            glfwPostEmptyEvent();
        }
    }
};

// What the GLFW callbacks gather between two frames (GUI thread only).
struct Gathered {
    // Keys, text and mouse buttons, handed to the widgets a change a frame.
    InputQueue input;
    // Where the pointer was at the last event that told (none before the first).
    std::optional<PointerPlace> pointer;
    int frames_owed = kFramesAfterInput;
    bool close_requested = false;
    // The window's content was lost (exposed, resized, shown): the next frame is presented
    // even when it draws what the last one drew.
    bool must_present = true;
};

Gathered& gathered(GLFWwindow* window) {
    return *static_cast<Gathered*>(glfwGetWindowUserPointer(window));
}

void owe_frames(GLFWwindow* window) {
    gathered(window).frames_owed = kFramesAfterInput;
}

// Where the pointer is for an event that comes now.
PointerPlace pointer_place(GLFWwindow* window) {
    if (const auto& known = gathered(window).pointer) {
        return *known;
    }
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window, &x, &y);
    return {static_cast<float>(x), static_cast<float>(y)};
}

// Keys, text, buttons and the wheel are not handed to the ImGui back-end, which keeps only the
// state at the next frame (and whether a button went down since the last one): the frames take the
// queue's changes one by one.
void install_input_callbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int, int action, int) {
        const KeyAction queued = action == GLFW_PRESS    ? KeyAction::Press
                                 : action == GLFW_REPEAT ? KeyAction::Repeat
                                                         : KeyAction::Release;
        gathered(w).input.push_key(key, queued);
        owe_frames(w);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int code_point) {
        gathered(w).input.push_character(static_cast<char32_t>(code_point));
        owe_frames(w);
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        gathered(w).input.push_button(button, action == GLFW_PRESS, pointer_place(w));
        owe_frames(w);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) {
        gathered(w).input.push_wheel({static_cast<float>(x), static_cast<float>(y)},
                                     pointer_place(w));
        owe_frames(w);
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        owe_frames(w);
        ImGui_ImplGlfw_CursorEnterCallback(w, entered);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        owe_frames(w);
        ImGui_ImplGlfw_WindowFocusCallback(w, focused);
    });
    // The widgets read the pointer position themselves; a move is kept for the next button
    // and asks for a frame.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        gathered(w).pointer = PointerPlace{static_cast<float>(x), static_cast<float>(y)};
        owe_frames(w);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
        gathered(w).must_present = true;
        owe_frames(w);
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) {
        gathered(w).must_present = true;
        owe_frames(w);
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        // The application decides in its next frame whether the window really closes.
        glfwSetWindowShouldClose(w, GLFW_FALSE);
        gathered(w).close_requested = true;
        owe_frames(w);
    });
}

// FNV-1a over bytes, continued from `hash`.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    }
    return hash;
}

// Everything a frame's rendering depends on: the target size and every draw command with its
// vertices, indices, clipping and texture.
uint64_t draw_data_hash(const ImDrawData& data, int width, int height) {
    uint64_t hash = 0xCBF29CE484222325ull;
    hash = fnv1a(hash, &width, sizeof width);
    hash = fnv1a(hash, &height, sizeof height);
    for (int list = 0; list < data.CmdListsCount; ++list) {
        const ImDrawList& draw = *data.CmdLists[list];
        hash = fnv1a(hash, draw.VtxBuffer.Data, draw.VtxBuffer.size_in_bytes());
        hash = fnv1a(hash, draw.IdxBuffer.Data, draw.IdxBuffer.size_in_bytes());
        for (const ImDrawCmd& command : draw.CmdBuffer) {
            hash = fnv1a(hash, &command.ClipRect, sizeof command.ClipRect);
            hash = fnv1a(hash, &command.TextureId, sizeof command.TextureId);
            hash = fnv1a(hash, &command.VtxOffset, sizeof command.VtxOffset);
            hash = fnv1a(hash, &command.IdxOffset, sizeof command.IdxOffset);
            hash = fnv1a(hash, &command.ElemCount, sizeof command.ElemCount);
            const bool callback = command.UserCallback != nullptr;
            hash = fnv1a(hash, &callback, sizeof callback);
        }
    }
    return hash;
}

class GlTexture final : public GuiTexture {
  public:
    GlTexture(GLuint name, uint32_t width, uint32_t height)
        : name_(name), width_(width), height_(height) {}
    ~GlTexture() override { glDeleteTextures(1, &name_); }
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;

    void* id() const override {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(name_));  // NOLINT: ImTextureID
    }
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }

  private:
    GLuint name_;
    uint32_t width_;
    uint32_t height_;
};

class ShellContext final : public GuiContext {
  public:
    explicit ShellContext(std::shared_ptr<SharedRequests> shared) : shared_(std::move(shared)) {}

    void request_repaint() override {
        std::lock_guard lock(shared_->mutex);
        shared_->repaint_now = true;
        shared_->wake_loop();
    }

    void request_repaint_after(std::chrono::milliseconds delay) override {
        std::lock_guard lock(shared_->mutex);
        auto due = Clock::now() + delay;
        if (!shared_->deadline || due < *shared_->deadline) {
            shared_->deadline = due;
            shared_->wake_loop();
        }
    }

    void show_window() override { ask_visibility(SharedRequests::Visibility::Show); }
    void hide_window() override { ask_visibility(SharedRequests::Visibility::Hide); }
    bool window_visible() const override { return shared_->visible.load(); }
    uint64_t native_handle() const override { return shared_->handle.load(); }

    bool take_close_request() override { return std::exchange(gathered_->close_requested, false); }

    unsigned key_presses(GuiKey key) const override {
        return key == GuiKey::Enter ? keys_.enter : keys_.escape;
    }

    Result<std::shared_ptr<GuiTexture>> create_texture(std::span<const uint8_t> rgba,
                                                       uint32_t width, uint32_t height) override {
        if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) {
            return fail("картинка не того размера");
        }
        GLuint name = 0;
        glGenTextures(1, &name);
        if (name == 0) {
            return fail("OpenGL: текстура не создана");
        }
        glBindTexture(GL_TEXTURE_2D, name);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // A new picture may take the name of one released before: the frame that shows it is
        // presented even when its draw commands look the same.
        if (gathered_ != nullptr) {
            gathered_->must_present = true;
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width),
                     static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        return std::shared_ptr<GuiTexture>(std::make_shared<GlTexture>(name, width, height));
    }

    void set_clipboard_text(const std::string& text) override {
        if (window_ != nullptr) {
            glfwSetClipboardString(window_, text.c_str());
        }
    }

    void close_window() override { closing_ = true; }

    // The loop's side (GUI thread).
    void attach(GLFWwindow* window, Gathered* gathered) {
        window_ = window;
        gathered_ = gathered;
    }
    void start_frame(KeyCounts keys) { keys_ = keys; }
    bool closing() const { return closing_; }

  private:
    void ask_visibility(SharedRequests::Visibility wanted) {
        std::lock_guard lock(shared_->mutex);
        shared_->visibility = wanted;
        shared_->repaint_now = true;
        shared_->wake_loop();
    }

    std::shared_ptr<SharedRequests> shared_;
    GLFWwindow* window_ = nullptr;
    Gathered* gathered_ = nullptr;
    KeyCounts keys_;
    bool closing_ = false;
};

// The window, its widgets and GLFW, released in the reverse order of their making.
class ShellWindow {
  public:
    ShellWindow() : shared_(std::make_shared<SharedRequests>()) {}

    ~ShellWindow() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->alive = false;
            shared_->visible = false;
        }
        if (lost_) {
            // The application goes (it tells its peers); what is left of a window that went
            // away is left to end with the process, as tearing it down would only talk to a
            // display that may be gone.
            app_.reset();
            return;
        }
        if (window_ != nullptr) {
            glfwMakeContextCurrent(window_);
            if (widgets_) {
                widgets_->make_current();
                app_.reset();  // its textures go while the GL context is current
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
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    Status open(const GuiWindowOptions& options) {
        QV_TRY(acquire_glfw());
        glfw_acquired_ = true;
        // The fonts are baked on another thread while the OpenGL context is being made: both
        // take a while, and they need nothing of each other.
        const GuiFonts fonts = widget_fonts_or_default(options.fonts);
        float monitor_scale = 1;
        if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
            float unused = 1;
            glfwGetMonitorContentScale(monitor, &monitor_scale, &unused);
        }
        monitor_scale = std::max(monitor_scale, 0.1f);
        auto baked = std::async(std::launch::async, [fonts, monitor_scale] {
            return WidgetContext::bake_fonts(monitor_scale, fonts);
        });
        glfwDefaultWindowHints();
        hint_gl33_core_context();
        glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_FLOATING, options.always_on_top ? GLFW_TRUE : GLFW_FALSE);
        glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
        // Shown after the first frame has been drawn, so that it never shows an empty window.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        if (!options.app_id.empty()) {
            glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
            glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
        }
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
        if (options.min_size.width > 0 || options.min_size.height > 0) {
            glfwSetWindowSizeLimits(window_, static_cast<int>(options.min_size.width),
                                    static_cast<int>(options.min_size.height), GLFW_DONT_CARE,
                                    GLFW_DONT_CARE);
        }
        if (options.icon_rgba.size() == size_t{32} * 32 * 4) {
            std::vector<uint8_t> pixels = options.icon_rgba;
            GLFWimage icon{32, 32, pixels.data()};
            glfwSetWindowIcon(window_, 1, &icon);
        }
        shared_->handle = x11_window_of(window_);
        glfwSetWindowUserPointer(window_, &gathered_);
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(0);
        float x_scale = 1;
        float y_scale = 1;
        glfwGetWindowContentScale(window_, &x_scale, &y_scale);
        scale_ = std::max(x_scale, 0.1f);
        auto atlas = baked.get();
        // A window on another monitor than the primary one has another scale.
        if (atlas && scale_ != monitor_scale) {
            atlas = WidgetContext::bake_fonts(scale_, fonts);
        }
        if (!atlas) {
            return fail(std::move(atlas).error());
        }
        widgets_ = QV_TRY(WidgetContext::create(scale_, std::move(*atlas)));
        if (!options.memory_file.empty()) {
            memory_file_ = options.memory_file;
            ImGui::GetIO().IniFilename = memory_file_.c_str();
            ImGui::GetIO().IniSavingRate = kMemorySavingSeconds;
        }
        if (!ImGui_ImplGlfw_InitForOpenGL(window_, /*install_callbacks=*/false)) {
            return fail("ImGui: GLFW не подключился");
        }
        platform_ = true;
        install_input_callbacks(window_);
        clear_ = options.clear_colour;
        start_hidden_ = options.start_hidden;
        context_ = std::make_shared<ShellContext>(shared_);
        context_->attach(window_, &gathered_);
        return {};
    }

    Status run(const GuiAppFactory& create) {
        app_ = QV_TRY(create(context_));
        if (!app_) {
            return {};
        }
        for (int frame = 0;; ++frame) {
            apply_visibility();
            if (due()) {
                QV_TRY(draw());
                if (context_->closing() || gathered_.close_requested) {
                    return {};
                }
            }
            if (frame == 0 && !start_hidden_) {
                show();
            }
            wait();
            if (x11_display_lost()) {
                lost_ = true;
                return fail("соединение с дисплеем X разорвано");
            }
            if (x11_window_gone(static_cast<uint32_t>(shared_->handle.load()))) {
                lost_ = true;
                return fail("окно закрыто другой программой");
            }
        }
    }

  private:
    void show() {
        gathered_.must_present = true;
        if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) {
            glfwRestoreWindow(window_);
        }
        glfwShowWindow(window_);
        glfwFocusWindow(window_);
        shared_->visible = true;
        gathered_.frames_owed = kFramesAfterInput;
    }

    void apply_visibility() {
        SharedRequests::Visibility wanted;
        {
            std::lock_guard lock(shared_->mutex);
            wanted = std::exchange(shared_->visibility, SharedRequests::Visibility::Unchanged);
        }
        if (wanted == SharedRequests::Visibility::Show) {
            show();
        } else if (wanted == SharedRequests::Visibility::Hide) {
            glfwHideWindow(window_);
            shared_->visible = false;
        }
    }

    // Whether a frame is owed: input, a request, or a timed request that fell due. Takes the
    // requests it answers.
    bool due() {
        bool owed = gathered_.frames_owed > 0 || widgets_settling();
        gathered_.frames_owed = std::max(gathered_.frames_owed - 1, 0);
        std::lock_guard lock(shared_->mutex);
        if (std::exchange(shared_->repaint_now, false)) {
            owed = true;
        }
        if (shared_->deadline && *shared_->deadline <= Clock::now()) {
            shared_->deadline.reset();
            owed = true;
        }
        return owed;
    }

    void wait() {
        x11_keep_display_errors();
        if (gathered_.frames_owed > 0 || widgets_settling()) {
            glfwPollEvents();
            return;
        }
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->repaint_now ||
                shared_->visibility != SharedRequests::Visibility::Unchanged) {
                glfwPollEvents();
                return;
            }
            deadline = shared_->deadline;
        }
        if (!deadline) {
            glfwWaitEvents();
            return;
        }
        auto left = std::chrono::duration<double>(*deadline - Clock::now()).count();
        if (left <= 0) {
            glfwPollEvents();
        } else {
            glfwWaitEventsTimeout(left);
        }
    }

    // Tells the widgets of the text typed up to the next press or release of a key or button
    // and of that change (a button's where the pointer was for it), and owes the frames that
    // the rest and the widgets' answer need.
    void feed_input() {
        static_assert(kQueuedKeys == sizeof(ImGuiIO::KeysDown) / sizeof(bool));
        ButtonStates now{};
        for (size_t button = 0; button < now.size(); ++button) {
            now[button] = glfwGetMouseButton(window_, static_cast<int>(button)) == GLFW_PRESS;
        }
        const InputFrame frame = gathered_.input.next(now);
        ImGuiIO& io = ImGui::GetIO();
        for (size_t button = 0; button < frame.buttons.size(); ++button) {
            io.MouseDown[button] = frame.buttons[button];
        }
        if (frame.place) {
            io.MousePos = ImVec2(frame.place->x, frame.place->y);
        }
        if (frame.wheel) {
            io.MouseWheelH += frame.wheel->x;
            io.MouseWheel += frame.wheel->y;
        }
        for (char32_t code_point : frame.characters) {
            io.AddInputCharacter(static_cast<unsigned int>(code_point));
        }
        KeyCounts keys;
        if (frame.key) {
            const int key = frame.key->key;
            const bool down = frame.key->action != KeyAction::Release;
            io.KeysDown[key] = down;
            if (down && (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER)) {
                keys.enter = 1;
            } else if (down && key == GLFW_KEY_ESCAPE) {
                keys.escape = 1;
            }
        }
        io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
        io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
        io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
        io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
        context_->start_frame(keys);
        if (frame.place || frame.key || frame.wheel || !frame.characters.empty()) {
            gathered_.frames_owed = kFramesAfterInput;
        }
    }

    Status draw() {
        glfwMakeContextCurrent(window_);
        widgets_->make_current();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        feed_input();
        ImGui::NewFrame();
        app_->update(*context_);
        ImGui::Render();

        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        // Most timed frames draw exactly what is on the screen already (a status checked
        // once a second that did not change); rendering them again would only cost time.
        const uint64_t drawn = draw_data_hash(*ImGui::GetDrawData(), width, height);
        if (drawn == presented_ && !std::exchange(gathered_.must_present, false)) {
            return {};
        }
        presented_ = drawn;
        glViewport(0, 0, width, height);
        glClearColor(clear_[0], clear_[1], clear_[2], clear_[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        if (GLenum error = glGetError(); error != GL_NO_ERROR) {
            return failf("OpenGL: ошибка 0x{:X}", error);
        }
        return {};
    }

    std::shared_ptr<SharedRequests> shared_;
    GLFWwindow* window_ = nullptr;
    bool glfw_acquired_ = false;
    std::unique_ptr<WidgetContext> widgets_;
    bool platform_ = false;
    float scale_ = 1;
    std::array<float, 4> clear_{0, 0, 0, 1};
    bool start_hidden_ = false;
    std::string memory_file_;
    Gathered gathered_;
    std::shared_ptr<ShellContext> context_;
    std::unique_ptr<GuiApp> app_;
    // The window went away under the loop, maybe with its display.
    bool lost_ = false;
    // What the last presented frame drew.
    uint64_t presented_ = 0;
};

}  // namespace

Status run_gui_window(const GuiWindowOptions& options, const GuiAppFactory& create) {
    ShellWindow window;
    QV_TRY(window.open(options));
    return window.run(create);
}

}  // namespace quorvane::os
