/*
 * Runs the real window shell on its own thread against a private X display and lets the test
 * thread steer it. The threads meet under `mutex_`: the test queues changes, and a frame takes
 * them out, applies them to the app, draws, then publishes the widget rectangles recorded on the
 * way. Pointer and key events go through the display instead, so most helpers let frames pass
 * before they go on. DISPLAY must be set before the GUI thread starts, and that thread must be
 * joined before the recorder and the members it uses go away.
 */
#include "panel_window.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <unistd.h>

#include <fstream>

#include "desktop/ui/main_window.h"
#include "desktop/ui/style.h"
#include "net/supervision.h"
#include "os/png/png_codec.h"

namespace quorvane::ui::fixture {

namespace {

constexpr const char* kTitle = "Quorvane panels";

class PanelApp final : public os::GuiApp {
  public:
    PanelApp(std::shared_ptr<MainApp> app, std::function<void(os::GuiContext&)> frame)
        : app_(std::move(app)), frame_(std::move(frame)) {}
    // The pictures go while the window's drawing context still exists.
    ~PanelApp() override { app_->textures.clear(); }
    void update(os::GuiContext& context) override { frame_(context); }

  private:
    // The GUI thread's function holds this app too and outlives the window object, so dropping
    // this pointer would not free the textures; the destructor has to clear them by hand.
    std::shared_ptr<MainApp> app_;
    std::function<void(os::GuiContext&)> frame_;
};

// Puts the folder beside the running program: /build/tests/ui_test gives /build/tests/screenshots.
// When the link cannot be read, the system's temporary folder is used instead.
std::filesystem::path screenshot_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::temp_directory_path() : program.parent_path()) / "screenshots";
}

}  // namespace

// The screen is 100 pixels larger than the window both ways: 1200 by 860 for the default size.
// When the display does not come up, `shot_` and `input_` stay null, so the pointer helpers may be
// used only after started() gave true.
PanelWindow::PanelWindow(Draw draw, int width, int height, Around around)
    : draw_(std::move(draw)), around_(around), xvfb_(width + 100, height + 100) {
    if (!xvfb_.ok()) {
        return;
    }
    display_.emplace("DISPLAY", xvfb_.display());
    // Filled while widgets are drawn on the GUI thread, hence without the lock. A name drawn twice
    // in one frame keeps its last rectangle.
    set_item_recorder([this](const std::string& name, ItemRect rect) { drawing_[name] = rect; });
    gui_ = std::thread([this, width, height] {
        os::GuiWindowOptions options;
        options.title = kTitle;
        options.app_id = "quorvane";
        options.size = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        options.fonts = main_window_fonts();
        options.clear_colour = {14 / 255.0f, 21 / 255.0f, 29 / 255.0f, 1};
        auto app = std::make_shared<MainApp>();
        app->runtime = &runtime_;
        app->config = std::make_shared<config::SharedConfig>();
        app->config->lock()->path = data_.path() / "quorvane.conf";
        app->presence = std::make_shared<
            Guarded<std::unordered_map<std::string, net::rendezvous::PresenceState>>>();
        // The receiver stays a local until the window has ended, so the sender in `presence_link`
        // has its other end for the whole run.
        auto [sender, receiver] = make_watch(net::rendezvous::PresenceTargets{});
        app->presence_link =
            std::make_shared<WatchSender<net::rendezvous::PresenceTargets>>(std::move(sender));
        app->thumbnail_base = data_.path();
        app->wake = make_wake_panel(data_.path());
        app->server_text = "203.0.113.7";
        app->repaint = presence_repaint_notifier_ref(app->gui_context);
        auto status = os::run_gui_window(
            options,
            [this,
             app](std::shared_ptr<os::GuiContext> context) -> Result<std::unique_ptr<os::GuiApp>> {
                app->gui_context->fill(context);
                {
                    std::lock_guard lock(mutex_);
                    context_ = context;
                }
                return std::make_unique<PanelApp>(app, [this, app](os::GuiContext& frame_context) {
                    frame(*app, frame_context);
                });
            });
        EXPECT_TRUE(status) << (status ? "" : status.error().full());
        (void)receiver;
        {
            // Set also when run_gui_window() returned an error, so that on_gui(), wait_until() and
            // ended_within() stop waiting for frames that will not come.
            std::lock_guard lock(mutex_);
            gui_done_ = true;
        }
        changed_.notify_all();
    });
    shot_ = std::make_unique<test::XWindowShot>(xvfb_.display());
    input_ = test::XUserInput::open(xvfb_.display());
    started_ = shot_->wait_for_window(kTitle, 60000) && input_ != nullptr;
    if (!started_) {
        return;
    }
    wait_until([](MainApp&) { return true; });
}

PanelWindow::~PanelWindow() {
    {
        std::lock_guard lock(mutex_);
        // The window is closed from its own thread, in the next frame.
        closing_ = true;
        // An idle window may not draw by itself, and `closing_` is noticed only in a frame, so one
        // is asked for.
        if (context_) {
            context_->request_repaint();
        }
    }
    if (gui_.joinable()) {
        gui_.join();
    }
    // Comes after the join, because a frame still being drawn would call the recorder, which
    // captures `this`.
    set_item_recorder(nullptr);
}

void PanelWindow::frame(MainApp& app, os::GuiContext& context) {
    std::deque<std::function<void(MainApp&)>> work;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that the changes run unlocked: the wrapper made by on_gui() takes
        // `mutex_` itself, and a std::mutex cannot be locked twice by one thread.
        work.swap(queue_);
        if (closing_) {
            context.close_window();
        }
    }
    std::chrono::milliseconds pause;
    {
        std::lock_guard lock(mutex_);
        pause = frame_pause_;
    }
    // Slept outside the lock, so the test thread can go on queueing during a slow frame.
    if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
    }
    drawing_.clear();
    for (auto& change : work) {
        change(app);
    }
    if (around_ == Around::Nothing) {
        draw_(app);
    } else {
        panel_frame(app);
    }
    {
        std::lock_guard lock(mutex_);
        // Published in one piece after the draw, so readers never see half a frame. A widget that
        // was not drawn this time is missing, since `drawing_` was cleared first.
        items_ = drawing_;
        ++frames_;
    }
    changed_.notify_all();
}

void PanelWindow::panel_frame(MainApp& app) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kPanelFill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {24, 24});
    ImGui::Begin("panel", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
    // Begin() has already read the padding; popping it before `draw_` leaves windows opened in
    // there with their usual one. The background colour stays pushed until after End().
    ImGui::PopStyleVar();
    draw_(app);
    ImGui::End();
    ImGui::PopStyleColor();
}

bool PanelWindow::gui_done() {
    std::lock_guard lock(mutex_);
    return gui_done_;
}

// Must not be called on the GUI thread, which would wait here for a frame that it alone can draw.
// Once the window has ended, this returns without running `change`.
void PanelWindow::on_gui(const std::function<void(MainApp&)>& change) {
    bool ran = false;
    {
        std::lock_guard lock(mutex_);
        // `ran` may be captured by reference because this function stays until the flag is set or
        // no more frames come.
        queue_.push_back([&, change](MainApp& app) {
            change(app);
            // The change runs on the window's thread without the lock; the flag is read
            // under it here.
            std::lock_guard done(mutex_);
            ran = true;
        });
    }
    std::unique_lock lock(mutex_);
    while (!ran && !gui_done_) {
        if (context_) {
            context_->request_repaint();
        }
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// `done` runs before the frame's draw, so it sees the app as earlier frames left it. The limit is
// checked between rounds, and a round already begun is finished. A window that has ended gives
// false too.
bool PanelWindow::wait_until(const std::function<bool(MainApp&)>& done,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !gui_done()) {
        bool held = false;
        on_gui([&](MainApp& app) { held = done(app); });
        if (held) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<ItemRect> PanelWindow::wait_for_item(const std::string& name,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !gui_done()) {
        // on_gui() can return before the frame that ran its change has been drawn. The second call
        // is served by a later frame, and by then the first one has published its `items_`.
        on_gui([](MainApp&) {});
        on_gui([](MainApp&) {});  // the items of a whole frame after the change
        {
            std::lock_guard lock(mutex_);
            if (auto found = items_.find(name); found != items_.end()) {
                return found->second;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

bool PanelWindow::click(const std::string& name) {
    const auto rect = wait_for_item(name);
    if (!rect) {
        return false;
    }
    click_at((rect->left + rect->right) / 2, (rect->top + rect->bottom) / 2);
    return true;
}

// Frames pass between the stages so that the window sees the hover before the press, the press
// before the release, and the release before the caller looks for its effect.
void PanelWindow::click_at(float window_x, float window_y) {
    const auto [x, y] =
        shot_->to_root(static_cast<int16_t>(window_x), static_cast<int16_t>(window_y));
    input_->move(static_cast<int16_t>(x), static_cast<int16_t>(y));
    input_->sync();
    on_gui([](MainApp&) {});
    input_->button(1, true);
    input_->sync();
    on_gui([](MainApp&) {});
    on_gui([](MainApp&) {});
    input_->button(1, false);
    input_->sync();
    on_gui([](MainApp&) {});
    on_gui([](MainApp&) {});
}

bool PanelWindow::quick_click(const std::string& name) {
    const auto rect = wait_for_item(name);
    if (!rect) {
        return false;
    }
    quick_click(*rect);
    return true;
}

// Waits for no frame, not even after the release, so the caller has to wait for the effect.
void PanelWindow::quick_click(const ItemRect& rect) {
    const auto [x, y] = shot_->to_root(static_cast<int16_t>((rect.left + rect.right) / 2),
                                       static_cast<int16_t>((rect.top + rect.bottom) / 2));
    input_->click(static_cast<int16_t>(x), static_cast<int16_t>(y));
    input_->sync();
}

bool PanelWindow::point_at(const std::string& name) {
    const auto rect = wait_for_item(name);
    if (!rect) {
        return false;
    }
    const auto [x, y] = shot_->to_root(static_cast<int16_t>((rect->left + rect->right) / 2),
                                       static_cast<int16_t>((rect->top + rect->bottom) / 2));
    input_->move(static_cast<int16_t>(x), static_cast<int16_t>(y));
    input_->sync();
    return true;
}

bool PanelWindow::press_on(const std::string& name) {
    if (!point_at(name)) {
        return false;
    }
    // The button stays down across frames until release_buttons(), so a point_at() in between
    // makes a drag.
    input_->button(1, true);
    input_->sync();
    return true;
}

void PanelWindow::release_buttons() {
    input_->button(1, false);
    input_->sync();
}

void PanelWindow::request_close() {
    shot_->request_close();
}

bool PanelWindow::ended_within(std::chrono::milliseconds limit) {
    // The predicate is tested before waiting, so a window that ended earlier gives true at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return gui_done_; });
}

void PanelWindow::slow_frames(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    frame_pause_ = pause;
}

void PanelWindow::type(const std::string& text) {
    for (const char c : text) {
        input_->tap(test::XUserInput::code_of(c));
    }
    input_->sync();
    on_gui([](MainApp&) {});
    on_gui([](MainApp&) {});
}

std::filesystem::path PanelWindow::screenshot(const std::string& name) {
    on_gui([](MainApp&) {});
    on_gui([](MainApp&) {});
    const test::WindowPixels pixels = shot_->pixels();
    os::RgbaPicture picture{pixels.width, pixels.height, {}};
    picture.pixels.reserve(pixels.rgb.size() * 4);
    // Pixels are packed as 0xRRGGBB and the casts keep the low byte: 0x0E151D, the window's clear
    // colour, becomes 14, 21, 29, followed by 255 for full opacity.
    for (const uint32_t rgb : pixels.rgb) {
        picture.pixels.push_back(static_cast<uint8_t>(rgb >> 16));
        picture.pixels.push_back(static_cast<uint8_t>(rgb >> 8));
        picture.pixels.push_back(static_cast<uint8_t>(rgb));
        picture.pixels.push_back(255);
    }
    const auto folder = screenshot_folder();
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".png");
    if (auto png = os::encode_png(picture)) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }
    return path;
}

void whole_main_window(MainApp& app) {
    // The ImGui context styled last. The exchange yields the previous value, so the style is
    // applied on a window's first frame, skipped while the context stays the same, and applied
    // again when a later window brings another context.
    static ImGuiContext* styled = nullptr;
    if (std::exchange(styled, ImGui::GetCurrentContext()) != ImGui::GetCurrentContext()) {
        apply_main_window_style();
    }
    if (auto context = app.gui_context->get(); context && app.host) {
        main_window_update(app, *context);
    }
}

void give_online_host(MainApp& app) {
    app.host = host::create_host_state("k7m2qp", {}, std::make_shared<net::Supervision>(),
                                       host::CaptureSettings{std::nullopt, 30});
    // The guard is held to the end of the function, so other users of the lock see the ID, state
    // and address appear together.
    auto status = app.host->status.lock();
    status->id = 123456789;
    status->registration.state = host::RegistrationState::Online{false};
    status->listen_addr = net::SocketAddress(asio::ip::address_v4::loopback(), 26660);
}

bool with_online_host(PanelWindow& window, const std::function<void(MainApp&)>& more) {
    if (!window.started()) {
        return false;
    }
    window.on_gui([&](MainApp& app) {
        // The host is set first so that `more` can rely on it. An empty `more` is skipped, since
        // calling an empty std::function throws.
        give_online_host(app);
        if (more) {
            more(app);
        }
    });
    return true;
}

}  // namespace quorvane::ui::fixture
