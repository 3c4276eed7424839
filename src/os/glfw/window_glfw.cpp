// The native window on X11: GLFW for the window and its OpenGL 3.3 context, GlPicture for the
// picture, Dear ImGui for the menus, the strip and the questions, and XWindowInput for the
// keyboard and mouse (so that input injected through XTest can be told apart).
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <optional>
#include <string_view>

#include "os/glfw/window_gl_picture.h"
#include "os/glfw/window_glfw_library.h"
#include "os/glfw/window_glfw_x11.h"
#include "os/glfw/window_imgui_context.h"
#include "os/glfw/window_imgui_ui.h"
#include "os/window_native.h"
#include "os/x11/window_keyboard_layout.h"
#include "os/x11/window_x_input.h"

namespace quorvane::os {
namespace {

// The waker outlives the window: it posts to GLFW only while the window is there.
struct WakerState {
    // Held both while posting and while `alive` is cleared, so the window cannot go away in the
    // middle of a post.
    std::mutex mutex;
    bool alive = true;
};

// X reports the wheel as buttons 4 to 7, which button() handles before it asks here. Numbers
// without a counterpart give none and are ignored.
std::optional<PointerButton> button_of(uint32_t x_button) {
    switch (x_button) {
        case 1:
            return PointerButton::Left;
        case 2:
            return PointerButton::Middle;
        case 3:
            return PointerButton::Right;
        case 8:
            return PointerButton::X1;
        case 9:
            return PointerButton::X2;
        default:
            return std::nullopt;
    }
}

// ImGui's numbering of mouse buttons: left, right, middle, then the extra two.
int imgui_button_of(PointerButton button) {
    switch (button) {
        case PointerButton::Left:
            return 0;
        case PointerButton::Right:
            return 1;
        case PointerButton::Middle:
            return 2;
        case PointerButton::X1:
            return 3;
        case PointerButton::X2:
            return 4;
    }
    return 0;
}

// The size of one wheel click in the events sent to the owner.
constexpr int16_t kWheelNotch = 120;
constexpr int kFramesAfterChange = 3;

// A rectangle of the window in its own pixels, from the top left.
struct WindowBox {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;

    // Edges that only touch do not count: 0 to 10 and 10 to 20 do not meet.
    bool meets(const WindowBox& other) const {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

// The left and top edges belong to the rectangle, the right and bottom ones do not, so
// neighbouring rectangles never both claim a point.
bool contains(const WindowRect& rect, double x, double y) {
    return x >= rect.left && x < rect.left + static_cast<double>(rect.width) && y >= rect.top &&
           y < rect.top + static_cast<double>(rect.height);
}

// Events from GLFW's callbacks, from XWindowInput and from the widgets gather in `pending_`, which
// wait_events hands to the owner. Drawing takes one of two paths: render() draws the whole window,
// while show_picture_change() redraws only the changed part of the picture when
// picture_change_only() finds that nothing else differs. Whatever alters the widgets or the
// window's contents calls owe_frames(), which forces the first path. Once `lost_` is set, no more
// drawing is done.
class GlfwWindow final : public NativeWindow {
  public:
    // The order matters: first the waker is silenced, then the input is closed, then the OpenGL
    // objects go while their context is current, then the window, and GLFW itself last.
    ~GlfwWindow() override {
        {
            std::lock_guard lock(waker_->mutex);
            waker_->alive = false;
        }
        input_.reset();
        if (lost_) {
            // What is left of a window that went away (maybe with its display) is left to end
            // with the process: tearing it down would only talk to a display that is gone.
            return;
        }
        if (window_ != nullptr) {
            glfwMakeContextCurrent(window_);
            picture_.reset();
            widgets_.reset();
            glfwMakeContextCurrent(nullptr);
            glfwDestroyWindow(window_);
        }
        if (glfw_acquired_) {
            release_glfw();
        }
    }

    // May return early at any step; the destructor then releases just what had been set up by that
    // point.
    Status open(const NativeWindowOptions& options) {
        QV_TRY(acquire_glfw());
        // Set at once, so that a failure further down still gives GLFW back.
        glfw_acquired_ = true;
        hint_gl33_core_context();
        // The window stays hidden until its context, widgets and input are ready, and is shown
        // near the end.
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        // GLFW refuses a window without width or height, so a size of 0 becomes 1.
        int width = static_cast<int>(std::clamp<uint32_t>(options.client_size.width, 1, 16384));
        int height = static_cast<int>(std::clamp<uint32_t>(options.client_size.height, 1, 16384));
        window_ = glfwCreateWindow(width, height, options.title.c_str(), nullptr, nullptr);
        if (window_ == nullptr) {
            const char* description = nullptr;
            glfwGetError(&description);
            return failf("окно не создано: {}", description != nullptr ? description : "");
        }
        // The callbacks are plain functions that capture nothing; they find this object through
        // the user pointer, so it is set before any of them.
        glfwSetWindowUserPointer(window_, this);
        glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) {
            self(w)->pending_.push_back(window_event::Resized{});
            self(w)->owe_frames();
        });
        // Minimising and restoring count as a resize, because client_size() is empty while the
        // window is minimised.
        glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) {
            self(w)->pending_.push_back(window_event::Resized{});
        });
        glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
            self(w)->pending_.push_back(window_event::FocusChanged{focused == GLFW_TRUE});
        });
        glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
            // The owner decides; the window stays until it is released.
            glfwSetWindowShouldClose(w, GLFW_FALSE);
            self(w)->pending_.push_back(window_event::CloseRequested{});
        });
        // The window system lost some of the contents; the frames owed bring the whole window
        // back.
        glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { self(w)->owe_frames(); });

        glfwMakeContextCurrent(window_);
        // Swapping does not wait for the screen's refresh, so several frames drawn in a row do not
        // hold up the input. It applies to the current context, hence after the line above.
        glfwSwapInterval(0);
        partial_ = x11_partial_show(window_);
        picture_ = std::make_unique<GlPicture>();
        QV_TRY_CTX(picture_->init(), "вывод кадра");

        // 96 dpi is scale 1, so 144 dpi gives widgets at 1.5.
        widgets_ = QV_TRY(WidgetContext::create(static_cast<float>(dpi()) / 96.0f));
        map_imgui_keys(ImGui::GetIO());

        // The callback below holds this shared state and not the window, so it stays valid however
        // long it is kept.
        std::shared_ptr<WakerState> waker = waker_;
        x_window_ = x11_window_of(window_);
        input_ = QV_TRY(XWindowInput::open(
            x11_display_name(), x_window_,
            [waker] {
                // The lock is kept during the post, so the destructor cannot get past its own lock
                // between the check and the call.
                std::lock_guard lock(waker->mutex);
                if (waker->alive) {
                    glfwPostEmptyEvent();
                }
            },
            options.lost));
        layout_ = QV_TRY(open_x_keyboard_layout(x11_display_name()));
        // The first frame measures its time step from here.
        last_frame_ = glfwGetTime();
        glfwShowWindow(window_);
        glfwFocusWindow(window_);
        // Puts a first frame up before any picture has come: black, with the widgets over it. A
        // drawing error here does not stop the window from opening.
        render();
        return {};
    }

    // One turn of the window's loop: sleep or poll, sort the input, check that the window is still
    // there, draw if frames are owed, and hand over everything gathered. An event made by that
    // drawing is returned by the same call.
    std::vector<WindowEvent> wait_events(std::chrono::milliseconds timeout) override {
        // Returns at once without sleeping; the first call after the loss still delivers what was
        // waiting.
        if (lost_) {
            return std::exchange(pending_, {});
        }
        x11_keep_display_errors();
        // Sleeping is only right when nothing is due. With events to deliver or frames to draw,
        // the queue is just polled and the timeout is not used.
        if (pending_.empty() && frames_owed_ == 0) {
            // A negative timeout counts as 0, which polls; 1500 ms becomes 1.5 seconds.
            double seconds = std::max<double>(0, static_cast<double>(timeout.count()) / 1000.0);
            if (seconds > 0) {
                glfwWaitEventsTimeout(seconds);
            } else {
                glfwPollEvents();
            }
        } else {
            glfwPollEvents();
        }
        // After GLFW has run, so that input which woke the wait is dealt with in this same turn.
        take_input(/*report=*/true);
        // The loss is checked first: it adds its own event to the list returned below, and nothing
        // may be drawn after it.
        if (!note_loss() && frames_owed_ > 0) {
            render();
        }
        return std::exchange(pending_, {});
    }

    // The function may be called from any thread, as GLFW allows for posting an empty event, and
    // after the window is gone, when it does nothing.
    std::function<void()> waker() override {
        std::shared_ptr<WakerState> state = waker_;
        return [state] {
            std::lock_guard lock(state->mutex);
            if (state->alive) {
                glfwPostEmptyEvent();
            }
        };
    }

    void set_title(const std::string& title) override {
        glfwSetWindowTitle(window_, title.c_str());
    }

    // The area below the menu bar, which is where the picture's rectangle is measured from. It is
    // empty while minimised.
    WindowSize client_size() override {
        if (is_minimised()) {
            return {};
        }
        WindowSize size = window_size();
        uint32_t menu = static_cast<uint32_t>(menu_height());
        // A window lower than its menu bar gives 0 rather than wrapping round: 720 with a menu of
        // 20 leaves 700, 10 leaves 0.
        size.height = size.height > menu ? size.height - menu : 0;
        return size;
    }

    WindowSize window_size() override {
        int width = 0;
        int height = 0;
        // Asks for the framebuffer and not the window size, as the drawing code needs pixels.
        glfwGetFramebufferSize(window_, &width, &height);
        return {static_cast<uint32_t>(std::max(width, 0)),
                static_cast<uint32_t>(std::max(height, 0))};
    }

    std::string renderer_name() override {
        // The name can only be asked of a current context; without an answer the result is empty.
        glfwMakeContextCurrent(window_);
        const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        return name != nullptr ? name : "";
    }

    uint32_t dpi() override {
        float x = 1;
        float y = 1;
        glfwGetWindowContentScale(window_, &x, &y);
        // A scale of 1.25 gives 120. The lower limit of 0.1 gives 10, so nobody divides by 0.
        return static_cast<uint32_t>(std::lround(96.0f * std::max(x, 0.1f)));
    }

    // Only uploads the picture; it appears with the next present() or whole frame.
    void set_picture(const Nv12Image& picture, const PictureArea& changed) override {
        glfwMakeContextCurrent(window_);
        const uint32_t width = picture_->width();
        const uint32_t height = picture_->height();
        // Several pictures may come before one is shown, so their changes are joined. What upload
        // returns is used and not `changed`, since it may have taken the whole picture.
        unshown_ = unite(unshown_, picture_->upload(picture, changed));
        // With another size the picture is scaled differently, so the last frame cannot be patched
        // and the next one is drawn whole.
        if (picture_->width() != width || picture_->height() != height) {
            shown_.reset();
        }
    }

    Status present(const WindowRect& destination) override {
        // Stored before the check below, which compares it with the place used in the last whole
        // frame.
        destination_ = destination;
        if (lost_) {
            return {};
        }
        if (picture_change_only()) {
            return show_picture_change();
        }
        return render();
    }

    void set_menu_bar(std::vector<MenuItem> menu) override {
        menu_ = std::move(menu);
        owe_frames();
    }

    void show_popup_menu(std::vector<MenuItem> menu, WindowPoint at) override {
        // Takes the place of a pop-up that is still there.
        popup_ = PopupMenuState{std::move(menu), at, false};
        owe_frames();
    }

    void set_bar(std::optional<BarView> bar) override {
        // The owner may set the same bar again and again; only a real difference costs frames.
        if (bar != bar_) {
            bar_ = std::move(bar);
            owe_frames();
        }
    }

    // Measured from the top left of the window with the menu bar included, unlike the points in
    // pointer events, which start below it. Rounding down turns -0.5 into -1, so a pointer just
    // outside is not taken for one inside.
    std::optional<WindowPoint> cursor_position() override {
        double x = 0;
        double y = 0;
        glfwGetCursorPos(window_, &x, &y);
        return WindowPoint{static_cast<int32_t>(std::floor(x)),
                           static_cast<int32_t>(std::floor(y))};
    }

    bool is_focused() override { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE; }
    bool is_minimised() override {
        return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE;
    }
    void minimise() override { glfwIconifyWindow(window_); }

    Status set_fullscreen(bool on) override {
        // Guards the saved place as well: a second call with true would overwrite it with the
        // fullscreen one.
        if (on == fullscreen_) {
            return {};
        }
        if (on) {
            // Kept for the way back. It is read only when leaving fullscreen, so the zeros it
            // starts with are never used.
            glfwGetWindowPos(window_, &saved_x_, &saved_y_);
            glfwGetWindowSize(window_, &saved_width_, &saved_height_);
            GLFWmonitor* monitor = nearest_monitor();
            const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
            // Nothing has changed yet, and `fullscreen_` stays false, so the call can be tried
            // again.
            if (mode == nullptr) {
                return fail("нет монитора для полного экрана");
            }
            glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height,
                                 mode->refreshRate);
        } else {
            glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_width_, saved_height_,
                                 0);
        }
        fullscreen_ = on;
        owe_frames();
        return {};
    }

    Status set_keyboard_grab(bool on) override { return input_->set_keyboard_grab(on); }
    bool caps_lock_on() override { return input_->caps_lock_on(); }
    KeyboardLayout& keyboard_layout() override { return *layout_; }

    bool ask_yes_no(const std::string& caption, const std::string& text) override {
        // Only the first button means yes. Closing the window or losing it gives no answer, which
        // counts as no.
        return run_modal(caption, text, {"Да", "Нет"}) == std::optional<size_t>(0);
    }

    void show_warning(const std::string& caption, const std::string& text) override {
        run_modal(caption, text, {"ОК"});
    }

  private:
    // Sets the count instead of adding to it, so a burst of changes costs no more frames than the
    // last of them.
    void owe_frames() { frames_owed_ = kFramesAfterChange; }

    // Whether the window has gone away; the first time it is found out, its owner is told.
    bool note_loss() {
        if (lost_) {
            return true;
        }
        std::optional<std::string_view> reason;
        // The display is asked about first; the question about the window is put only while the
        // connection still stands.
        if (x11_display_lost()) {
            reason = "соединение с дисплеем X разорвано";
        } else if (x11_window_gone(x_window_)) {
            reason = "окно закрыто другой программой";
        } else {
            reason = input_->gone();
        }
        if (!reason) {
            return false;
        }
        lost_ = true;
        frames_owed_ = 0;
        // Added once only, as later calls stop at the flag above.
        pending_.push_back(window_event::Lost{*reason});
        return true;
    }

    // Whether the window shows what it showed after its last whole drawing but for the picture's
    // change, so that drawing and showing that change alone is enough: nothing else asked for a
    // frame, the window, the picture's place and the bar are as they were, and nothing of the
    // widgets lies over the change.
    bool picture_change_only() {
        // A picture taken whole (a large change) is drawn with the whole frame, as fast.
        if (!shown_ || frames_owed_ > 0 || modal_ || popup_ || popup_open_ ||
            unshown_ == PictureArea{0, 0, picture_->width(), picture_->height()} ||
            !partial_->keeps_last_frame()) {
            return false;
        }
        // A different size, place or menu height moves everything, so the last frame can no longer
        // be patched.
        const WindowSize size = window_size();
        if (size.width != shown_->size.width || size.height != shown_->size.height ||
            destination_ != shown_->destination || menu_height() != shown_->menu) {
            return false;
        }
        const std::optional<WindowBox> box = change_box();
        if (!box) {
            return true;  // nothing changed, or nothing of it is in the window
        }
        // A widget over the change would be painted over by the picture, as the short path does
        // not draw widgets again.
        return std::none_of(shown_->widgets.begin(), shown_->widgets.end(),
                            [&](const WindowBox& widget) { return widget.meets(*box); });
    }

    // Where the picture's unshown change lands in the window (window coordinates, top left),
    // with the pixels around it that linear filtering mixes it into; none when nothing changed
    // or it lies outside the window.
    std::optional<WindowBox> change_box() {
        if (unshown_.empty() || !picture_->has_picture() || destination_.width == 0 ||
            destination_.height == 0) {
            return std::nullopt;
        }
        // Window pixels for each pixel of the picture; below 1 when it is shown smaller.
        const double sx = static_cast<double>(destination_.width) / picture_->width();
        const double sy = static_cast<double>(destination_.height) / picture_->height();
        // One picture pixel spreads over its neighbours by the scale: at scale 2 the margin is 3
        // window pixels, at 0.5 it is 2.
        const double margin = std::ceil(std::max(sx, sy)) + 1;
        const double top = menu_height() + destination_.top;
        const double left = destination_.left;
        // Rounded outwards and kept within the picture's place. At scale 2 with the place starting
        // at 0, columns 100 to 110 of the picture become 200 to 220 and, with the margin of 3, 197
        // to 223.
        WindowBox box{std::max(left + std::floor(unshown_.left * sx) - margin, left),
                      std::max(top + std::floor(unshown_.top * sy) - margin, top),
                      std::min(left + std::ceil((unshown_.left + unshown_.width) * sx) + margin,
                               left + destination_.width),
                      std::min(top + std::ceil((unshown_.top + unshown_.height) * sy) + margin,
                               top + destination_.height)};
        const WindowSize size = window_size();
        // The place may reach beyond the window, so the box is cut to what is visible.
        box.left = std::max(box.left, 0.0);
        box.top = std::max(box.top, 0.0);
        box.right = std::min(box.right, static_cast<double>(size.width));
        box.bottom = std::min(box.bottom, static_cast<double>(size.height));
        // Cutting can turn the box inside out when the change lies wholly outside; that counts as
        // nothing to draw.
        if (box.right <= box.left || box.bottom <= box.top) {
            return std::nullopt;
        }
        return box;
    }

    // Draws the picture's change alone into the back buffer, which holds the last frame, and
    // shows that part of it: a caret's blink costs its own few pixels, not the whole window.
    Status show_picture_change() {
        const std::optional<WindowBox> box = change_box();
        // Cleared also when nothing is visible: if the place or the window changes later, the
        // whole picture is drawn anyway.
        unshown_ = {};
        if (!box) {
            return {};
        }
        glfwMakeContextCurrent(window_);
        const WindowSize size = window_size();
        // The box's edges are whole numbers by now, so these casts cut nothing off.
        const auto left = static_cast<int32_t>(box->left);
        const auto width = static_cast<int32_t>(box->right) - left;
        const auto height = static_cast<int32_t>(box->bottom - box->top);
        // OpenGL counts rows from the bottom: in a window 720 high, a box ending at 100 from the
        // top starts at 620.
        const auto bottom = static_cast<int32_t>(size.height) - static_cast<int32_t>(box->bottom);
        glEnable(GL_SCISSOR_TEST);
        glScissor(left, bottom, width, height);
        // The picture is drawn at its full place and the scissor cuts it to the box, so the
        // scaling is the same as in the last whole frame and no seam shows.
        draw_picture(size);
        glDisable(GL_SCISSOR_TEST);
        partial_->show(left, bottom, width, height);
        if (GLenum error = glGetError(); error != GL_NO_ERROR) {
            // What the back buffer holds is now uncertain, so the next present() draws the whole
            // window.
            shown_.reset();
            return failf("OpenGL: ошибка 0x{:X}", error);
        }
        return {};
    }

    void draw_picture(const WindowSize& size) {
        int32_t menu = static_cast<int32_t>(menu_height());
        // Turns a place counted from the top, below the menu, into OpenGL's bottom edge: 720 high,
        // menu 20, top 0 and height 600 give 720 - 620 = 100.
        int32_t bottom = static_cast<int32_t>(size.height) -
                         (menu + destination_.top + static_cast<int32_t>(destination_.height));
        picture_->draw(destination_.left, bottom, static_cast<int32_t>(destination_.width),
                       static_cast<int32_t>(destination_.height));
    }

    // Where the widgets drew in the last frame (window coordinates, top left): for each of
    // their drawing commands, the box around its triangles within its clip rectangle (a clip
    // rectangle alone may be the whole window).
    static std::vector<WindowBox> widget_boxes(const ImDrawData* data) {
        std::vector<WindowBox> boxes;
        if (data == nullptr) {
            return boxes;
        }
        for (int list = 0; list < data->CmdListsCount; ++list) {
            const ImDrawList& drawn = *data->CmdLists[list];
            for (const ImDrawCmd& command : drawn.CmdBuffer) {
                // A callback or an empty command has no triangles to measure.
                if (command.UserCallback != nullptr || command.ElemCount == 0) {
                    continue;
                }
                // Starts inside out, so the first vertex sets all four sides. If no vertex is
                // found it stays so and fails the size test at the end.
                WindowBox box{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
                for (unsigned i = 0; i < command.ElemCount; ++i) {
                    const size_t index = command.IdxOffset + i;
                    if (index >= static_cast<size_t>(drawn.IdxBuffer.Size)) {
                        break;
                    }
                    // Indices count from the command's own vertex offset, not from the start of
                    // the list's buffer.
                    const unsigned vertex = command.VtxOffset + drawn.IdxBuffer[index];
                    if (vertex >= static_cast<unsigned>(drawn.VtxBuffer.Size)) {
                        continue;
                    }
                    const ImVec2 at = drawn.VtxBuffer[vertex].pos;
                    box.left = std::min<double>(box.left, at.x);
                    box.top = std::min<double>(box.top, at.y);
                    box.right = std::max<double>(box.right, at.x);
                    box.bottom = std::max<double>(box.bottom, at.y);
                }
                // Anti-aliased edges reach a pixel beyond their vertices.
                box.left = std::max<double>(box.left - 1, command.ClipRect.x);
                // The clip rectangle holds left, top, right and bottom in x, y, z and w.
                box.top = std::max<double>(box.top - 1, command.ClipRect.y);
                box.right = std::min<double>(box.right + 1, command.ClipRect.z);
                box.bottom = std::min<double>(box.bottom + 1, command.ClipRect.w);
                if (box.left < box.right && box.top < box.bottom) {
                    boxes.push_back(box);
                }
            }
        }
        return boxes;
    }

    static GlfwWindow* self(GLFWwindow* window) {
        return static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window));
    }

    // take_input() marks keys as down under their X keycode, so ImGui has to be told which keycode
    // each of its named keys has. A key without a keycode stays unmapped.
    void map_imgui_keys(ImGuiIO& io) {
        auto map = [&](ImGuiKey key, uint16_t scan, bool extended = false) {
            if (auto keycode = x_keycode_for_scancode({scan, extended})) {
                io.KeyMap[key] = *keycode;
            }
        };
        map(ImGuiKey_Escape, 0x01);
        map(ImGuiKey_Enter, 0x1C);
        map(ImGuiKey_Space, 0x39);
        map(ImGuiKey_Tab, 0x0F);
        // The arrows share their codes with the numeric keypad; the extended flag tells them
        // apart.
        map(ImGuiKey_UpArrow, 0x48, true);
        map(ImGuiKey_DownArrow, 0x50, true);
        map(ImGuiKey_LeftArrow, 0x4B, true);
        map(ImGuiKey_RightArrow, 0x4D, true);
    }

    // Picks the monitor nearest to the window's centre; one that contains the centre has distance
    // 0. Gives null only when there is no monitor at all.
    GLFWmonitor* nearest_monitor() {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (count <= 0) {
            return nullptr;
        }
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        glfwGetWindowPos(window_, &x, &y);
        glfwGetWindowSize(window_, &width, &height);
        long centre_x = x + width / 2;
        long centre_y = y + height / 2;
        // The answer if no monitor reports its mode.
        GLFWmonitor* best = monitors[0];
        long best_distance = -1;
        for (int index = 0; index < count; ++index) {
            int mx = 0;
            int my = 0;
            glfwGetMonitorPos(monitors[index], &mx, &my);
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[index]);
            if (mode == nullptr) {
                continue;
            }
            // How far the centre lies outside the monitor along this axis, 0 when within it. For a
            // monitor from 0 to 1919 and a centre at 2000, that is 2000 - 1919 = 81.
            long dx = std::max<long>({mx - centre_x, 0, centre_x - (mx + mode->width - 1)});
            long dy = std::max<long>({my - centre_y, 0, centre_y - (my + mode->height - 1)});
            // The square is enough for comparing, so no root is taken.
            long distance = dx * dx + dy * dy;
            // -1 means nothing measured yet. At equal distance the earlier monitor is kept.
            if (best_distance < 0 || distance < best_distance) {
                best = monitors[index];
                best_distance = distance;
            }
        }
        return best;
    }

    float menu_height() {
        // Rounded up to whole pixels, so that the picture below starts on a pixel edge.
        return std::ceil(menu_bar_height(menu_, static_cast<float>(window_size().width)));
    }

    // Whether the window's own widgets take the pointer at (x, y) (window coordinates).
    bool over_widgets(double x, double y) {
        // An open menu or question takes the pointer everywhere in the window. A pop-up that was
        // asked for but not drawn yet counts already.
        if (modal_ || popup_open_ || popup_) {
            return true;
        }
        if (y < menu_height()) {
            return true;
        }
        return bar_ && contains(bar_->rect, x, y);
    }

    // From window coordinates to the owner's, which start below the menu bar. During a drag the
    // pointer may be over the menu, and y is then negative.
    WindowPoint client_point(double x, double y) {
        return {static_cast<int32_t>(std::floor(x)),
                static_cast<int32_t>(std::floor(y - menu_height()))};
    }

    // Feeds the queued input to the widgets and, with `report`, the rest to the owner.
    void take_input(bool report) {
        ImGuiIO& io = ImGui::GetIO();
        for (const XWindowInputEvent& event : input_->take()) {
            using Type = XWindowInputEvent::Type;
            switch (event.type) {
                case Type::Enter:
                case Type::Motion:
                    // The widgets are told of each move, even one that goes to the owner, so that
                    // they can highlight what is under the pointer.
                    io.MousePos = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y));
                    owe_frames();
                    // A drag begun on the picture keeps reporting moves even over the widgets, and
                    // one begun on the widgets reports none. With no button held, only moves off
                    // the widgets are reported.
                    if (report && event.type == Type::Motion && widget_buttons_ == 0 &&
                        (picture_buttons_ != 0 || !over_widgets(event.x, event.y))) {
                        pending_.push_back(
                            window_event::PointerMove{client_point(event.x, event.y)});
                    }
                    break;
                case Type::Leave:
                    // ImGui's way of saying that there is no pointer, so nothing stays
                    // highlighted.
                    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                    owe_frames();
                    break;
                case Type::ButtonPress:
                case Type::ButtonRelease:
                    button(event, report);
                    break;
                case Type::KeyPress:
                case Type::KeyRelease: {
                    bool down = event.type == Type::KeyPress;
                    // While a menu or question is open, or run_modal() is waiting, the keys belong
                    // to the widgets and the owner hears nothing of them.
                    if (modal_ || popup_open_ || popup_ || !report) {
                        // ImGui's array of keys has 512 places.
                        if (event.detail < 512) {
                            io.KeysDown[event.detail] = down;
                        }
                        owe_frames();
                        break;
                    }
                    auto scan = scancode_for_x_keycode(static_cast<uint8_t>(event.detail));
                    // A key without a scan code cannot be passed on and is dropped.
                    if (scan) {
                        pending_.push_back(window_event::Key{*scan,
                                                             static_cast<uint8_t>(event.detail),
                                                             down, event.injected, event.group});
                    }
                    break;
                }
            }
        }
    }

    void button(const XWindowInputEvent& event, bool report) {
        ImGuiIO& io = ImGui::GetIO();
        bool down = event.type == XWindowInputEvent::Type::ButtonPress;
        // Set before anything else, so that a click counts where it happened.
        io.MousePos = ImVec2(static_cast<float>(event.x), static_cast<float>(event.y));
        if (event.detail >= 4 && event.detail <= 7) {
            // X sends a press and a release for each wheel step; counting both would double the
            // scrolling.
            if (!down) {
                return;
            }
            // Buttons 4 and 6, up and left, give +120; 5 and 7, down and right, give -120. The
            // owner's horizontal wheel has the opposite sign, so button 7 reaches it as +120,
            // while ImGui gets -1 for it.
            int16_t step = (event.detail == 4 || event.detail == 6) ? kWheelNotch : -kWheelNotch;
            bool vertical = event.detail <= 5;
            // The wheel goes to the widgets while a button is held on the picture.
            if (report && picture_buttons_ == 0 && !over_widgets(event.x, event.y)) {
                pending_.push_back(vertical ? window_event::Wheel{0, step}
                                            : window_event::Wheel{static_cast<int16_t>(-step), 0});
            } else {
                (vertical ? io.MouseWheel : io.MouseWheelH) += step > 0 ? 1.0f : -1.0f;
                owe_frames();
            }
            return;
        }
        std::optional<PointerButton> which = button_of(event.detail);
        if (!which) {
            return;
        }
        // One bit for each button in ImGui's numbering: the right button is number 1 and so has
        // the value 2.
        unsigned bit = 1u << imgui_button_of(*which);
        if (down) {
            // The place of the press decides who gets the whole click, and the mask it is noted in
            // leads the release to the same side.
            if (report && widget_buttons_ == 0 && !over_widgets(event.x, event.y)) {
                picture_buttons_ |= bit;
                pending_.push_back(
                    window_event::Button{*which, true, client_point(event.x, event.y)});
                return;
            }
            widget_buttons_ |= bit;
            io.MouseDown[imgui_button_of(*which)] = true;
            // A press and its release must reach the widgets in different frames.
            render();
            return;
        }
        // The release follows its press, wherever the pointer is now. One without a noted press is
        // dropped.
        if ((widget_buttons_ & bit) != 0) {
            widget_buttons_ &= ~bit;
            io.MouseDown[imgui_button_of(*which)] = false;
            render();
        } else if ((picture_buttons_ & bit) != 0) {
            picture_buttons_ &= ~bit;
            // Sent even while a question is shown, so that the owner does not go on believing the
            // button is held.
            pending_.push_back(window_event::Button{*which, false, client_point(event.x, event.y)});
        }
    }

    // Draws the whole window: first the widgets are laid out, which may add events and change what
    // is open, then the picture is drawn and the widgets over it, then the frame is shown and
    // noted for later partial drawing.
    Status render() {
        // Counted before the check for a loss; the lower limit keeps frames nobody owed from
        // making it negative.
        frames_owed_ = std::max(frames_owed_ - 1, 0);
        if (lost_ || x11_display_lost()) {
            return {};
        }
        glfwMakeContextCurrent(window_);
        widgets_->make_current();
        WindowSize size = window_size();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(static_cast<float>(size.width), static_cast<float>(size.height));
        double now = glfwGetTime();
        // ImGui needs a time step above 0, and two frames may follow each other within the clock's
        // resolution.
        io.DeltaTime = static_cast<float>(std::max(now - last_frame_, 1e-4));
        last_frame_ = now;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        bool popup_was_open = popup_open_;
        // Here and below, a click on a widget adds its event straight to the list for the owner.
        draw_menu_bar(menu_, pending_);
        if (bar_) {
            draw_bar(*bar_, pending_);
        }
        // False means that the menu has closed, so it is forgotten.
        if (popup_ && !draw_popup_menu(*popup_, pending_)) {
            popup_.reset();
        }
        if (modal_) {
            if (auto answer = draw_modal(*modal_)) {
                // Kept for run_modal(), which looks at it after each frame.
                modal_answer_ = answer;
            }
        }
        popup_open_ = any_popup_open();
        // Reported only when going from closed to open, not in each frame, and not for the
        // window's own questions.
        if (popup_open_ && !popup_was_open && !modal_) {
            pending_.push_back(window_event::MenuOpened{});
        }
        // Only builds the lists of triangles; they are drawn further down, after the picture.
        ImGui::Render();
        if (widgets_settling()) {
            // Asks for one more frame without shortening a longer count.
            frames_owed_ = std::max(frames_owed_, 1);
        }

        glViewport(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
        glClearColor(0, 0, 0, 1);
        // Whatever the picture does not cover stays black.
        glClear(GL_COLOR_BUFFER_BIT);
        draw_picture(size);
        // Drawing the picture left the viewport at the picture's own place.
        glViewport(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        unshown_ = {};
        // Forgotten before the frame is shown, so that an error below leaves no record of it and
        // the next present() draws the whole window.
        shown_.reset();
        glfwSwapBuffers(window_);
        if (GLenum error = glGetError(); error != GL_NO_ERROR) {
            return failf("OpenGL: ошибка 0x{:X}", error);
        }
        // Without partial showing no record is made, so picture_change_only() can rely on
        // `partial_` whenever there is one.
        if (partial_) {
            shown_ =
                ShownFrame{size, destination_, menu_height(), widget_boxes(ImGui::GetDrawData())};
        }
        return {};
    }

    // Runs its own loop until a button is chosen, and blocks the caller meanwhile. None comes back
    // when the window is closed or lost instead.
    std::optional<size_t> run_modal(const std::string& caption, const std::string& text,
                                    std::vector<std::string> buttons) {
        modal_ = ModalState{caption, text, std::move(buttons), false};
        modal_answer_.reset();
        bool closed = false;
        while (!modal_answer_ && !closed && !lost_) {
            render();
            x11_keep_display_errors();
            // The short limit lets the loop draw and look for a loss ten times a second even when
            // no event comes.
            glfwWaitEventsTimeout(0.1);
            // Without reporting, key presses, clicks and moves go to the question and not to the
            // owner.
            take_input(/*report=*/false);
            note_loss();
            // The request to close stays in the list, so the owner still learns of it after the
            // question ends.
            for (const WindowEvent& event : pending_) {
                closed |= std::holds_alternative<window_event::CloseRequested>(event);
            }
        }
        // Removed before the last drawing below, which therefore shows the window without the
        // question.
        modal_.reset();
        if (lost_) {
            return std::nullopt;
        }
        // What the widgets made meanwhile is not the owner's input.
        std::erase_if(pending_, [](const WindowEvent& event) {
            return std::holds_alternative<window_event::MenuCommand>(event) ||
                   std::holds_alternative<window_event::BarClicked>(event) ||
                   std::holds_alternative<window_event::MenuOpened>(event);
        });
        render();
        return modal_answer_;
    }

    GLFWwindow* window_ = nullptr;
    uint32_t x_window_ = 0;
    // The window went away under us (Lost was reported): nothing is drawn or asked any more.
    bool lost_ = false;
    bool glfw_acquired_ = false;
    std::unique_ptr<WidgetContext> widgets_;
    std::unique_ptr<GlPicture> picture_;
    std::unique_ptr<XWindowInput> input_;
    std::unique_ptr<KeyboardLayout> layout_;
    std::shared_ptr<WakerState> waker_ = std::make_shared<WakerState>();

    // Waiting for the owner, in the order they arose; wait_events() empties it.
    std::vector<WindowEvent> pending_;
    // Frames to draw before waiting again: the widgets need a few to settle after a change
    // (a new pop-up is measured in one frame and shown in the next).
    int frames_owed_ = kFramesAfterChange;
    double last_frame_ = 0;
    // The picture's place, counted from below the menu bar; drawing adds the menu's height.
    WindowRect destination_;
    // Draws a part of a frame alone; none where OpenGL cannot, and every frame is drawn whole.
    std::optional<X11PartialShow> partial_;
    // What the last whole frame showed, while the back buffer still holds it.
    struct ShownFrame {
        WindowSize size;
        WindowRect destination;
        float menu = 0;
        std::vector<WindowBox> widgets;
    };
    std::optional<ShownFrame> shown_;
    // The part of the picture that changed since it was last drawn.
    PictureArea unshown_;
    std::vector<MenuItem> menu_;
    std::optional<PopupMenuState> popup_;
    std::optional<BarView> bar_;
    std::optional<ModalState> modal_;
    std::optional<size_t> modal_answer_;
    // As the last whole frame left it; it also covers menus opened from the menu bar, for which
    // `popup_` is empty.
    bool popup_open_ = false;
    unsigned picture_buttons_ = 0;  // pressed on the picture: their events go to the owner
    unsigned widget_buttons_ = 0;   // pressed on the widgets

    bool fullscreen_ = false;
    int saved_x_ = 0;
    int saved_y_ = 0;
    int saved_width_ = 0;
    int saved_height_ = 0;
};

}  // namespace

// Takes and releases GLFW itself, so it needs no open window. None when GLFW cannot start or there
// is no monitor with a known mode.
std::optional<WindowSize> primary_screen_size() {
    if (!acquire_glfw()) {
        return std::nullopt;
    }
    std::optional<WindowSize> size;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            // Copied before GLFW is released, as the mode belongs to the library.
            size =
                WindowSize{static_cast<uint32_t>(mode->width), static_cast<uint32_t>(mode->height)};
        }
    }
    release_glfw();
    return size;
}

Result<std::unique_ptr<NativeWindow>> open_native_window(const NativeWindowOptions& options) {
    // If opening fails, the half-open window is destroyed on return and its destructor cleans up.
    auto window = std::make_unique<GlfwWindow>();
    QV_TRY_CTX(window->open(options), "окно просмотра");
    return std::unique_ptr<NativeWindow>(std::move(window));
}

}  // namespace quorvane::os
