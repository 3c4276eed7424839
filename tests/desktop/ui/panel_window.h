// The main window's panels on a private Xvfb display, drawn by the real window shell around a
// `MainApp` the test sets up: the test reaches the app on the GUI thread, points at named
// widgets with XTest and takes screenshots into the build folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/ui/item_locator.h"
#include "desktop/ui/main_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/x11/x_user_input.h"
#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::ui::fixture {

class PanelWindow {
  public:
    using Draw = std::function<void(MainApp&)>;

    // Where `draw` runs every frame: inside a window filling the whole main window, or with
    // none around it (for a draw that lays out windows of its own, as the main window's frame
    // does).
    enum class Around { Panel, Nothing };

    explicit PanelWindow(Draw draw, int width = 1100, int height = 760,
                         Around around = Around::Panel);
    ~PanelWindow();

    bool started() const { return started_; }
    const std::filesystem::path& data_folder() const { return data_.path(); }

    // Runs `change` on the GUI thread before the next frame and waits until it ran.
    void on_gui(const std::function<void(MainApp&)>& change);
    // Waits until `done` holds on the GUI thread (checked every frame, with repaints asked
    // for); false when `limit` passes first.
    bool wait_until(const std::function<bool(MainApp&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until the widget has been drawn; its rectangle in window pixels.
    std::optional<ItemRect> wait_for_item(
        const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Clicks the middle of the widget (waiting for it) through XTest; false when never drawn.
    bool click(const std::string& name);
    // Clicks a point of the window.
    void click_at(float window_x, float window_y);
    // Moves to the middle of the widget, presses and releases at once, as a quick hand does:
    // the window may see the press and the release in one frame. False when never drawn.
    bool quick_click(const std::string& name);
    // The same at a widget's rectangle as it was last seen.
    void quick_click(const ItemRect& rect);
    // Rests the pointer on the middle of the widget; false when never drawn.
    bool point_at(const std::string& name);
    // Makes every frame take at least `pause` longer, as on a machine too busy to draw in time.
    void slow_frames(std::chrono::milliseconds pause);
    // Presses the left button on the widget and keeps it down; false when never drawn.
    bool press_on(const std::string& name);
    // Lets every button go where the pointer is.
    void release_buttons();
    // Sends what a window manager's close button sends, once.
    void request_close();
    // Whether the window has ended within `limit`.
    bool ended_within(std::chrono::milliseconds limit);
    // Types lower-case ASCII text into the focused field.
    void type(const std::string& text);
    // Waits for two frames after the last change, then writes the window's pixels as PNG
    // into the build folder's "screenshots"; gives the file.
    std::filesystem::path screenshot(const std::string& name);

  private:
    void frame(MainApp& app, os::GuiContext& context);
    void panel_frame(MainApp& app);
    bool gui_done();

    Draw draw_;
    Around around_;
    test::Xvfb xvfb_;
    std::optional<test::ScopedEnv> display_;
    test::TempDir data_;
    Runtime runtime_{RuntimeFlavor::MultiThread};
    std::thread gui_;
    bool started_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void(MainApp&)>> queue_;
    std::map<std::string, ItemRect> items_;    // of the last whole frame
    std::map<std::string, ItemRect> drawing_;  // GUI thread: of the frame being drawn
    uint64_t frames_ = 0;
    bool gui_done_ = false;
    bool closing_ = false;
    std::chrono::milliseconds frame_pause_{0};
    std::shared_ptr<os::GuiContext> context_;
    std::unique_ptr<test::XUserInput> input_;
    std::unique_ptr<test::XWindowShot> shot_;
};

// The main window's own frame with its style, for a window made with `Around::Nothing`: drawn
// once the test has given the app its host.
void whole_main_window(MainApp& app);
// Gives the app a host that has its ID 123 456 789 and is online, listening on port 26660.
void give_online_host(MainApp& app);
// Once the window has started: gives its app that host, then runs `more` on the GUI thread.
// False when the window did not start (the test is skipped).
bool with_online_host(PanelWindow& window, const std::function<void(MainApp&)>& more = {});

}  // namespace quorvane::ui::fixture
