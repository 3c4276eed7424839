// The viewer window: the state of one window on thread "viewer" and the handlers of its
// events, its frame tick, its timers, its keyboard and mouse input, full screen and menus.
// Everything here runs on that one thread; the session reaches it only through
// `ViewerWindowShared`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "desktop/viewer/geometry.h"
#include "desktop/viewer/menus.h"
#include "desktop/viewer/thumbnail_writer.h"
#include "desktop/viewer/viewer_platform.h"
#include "desktop/viewer/viewer_shared.h"
#include "desktop/viewer/window_channel.h"
#include "desktop/viewer/window_params.h"
#include "os/ffmpeg/decoder_h264.h"
#include "os/window_native.h"

namespace quorvane::viewer {

inline constexpr std::string_view kWindowLogTarget = "quorvane::win::window";
inline constexpr std::chrono::milliseconds kTitleInterval{1000};
inline constexpr std::chrono::milliseconds kBarInterval{150};
inline constexpr std::chrono::milliseconds kBarVisibleFor{1800};
inline constexpr std::chrono::milliseconds kKeyframeRequestSpacing{500};
inline constexpr std::chrono::seconds kThumbnailSpacing{5};
// The largest unit whose change the window is told apart from the rest of the picture: a caret's
// blink or a clock's tick on a sharp screen comes in a few hundred bytes, a moving picture in
// tens of kilobytes.
inline constexpr size_t kSmallUnitBytes = 4096;

// Mouse buttons held in the viewer, one bit each.
namespace held_button {
inline constexpr uint8_t kLeft = 1;
inline constexpr uint8_t kRight = 2;
inline constexpr uint8_t kMiddle = 4;
inline constexpr uint8_t kX1 = 8;
inline constexpr uint8_t kX2 = 16;
}  // namespace held_button

// A key as the host knows it.
using KeyId = std::pair<uint16_t, bool>;  // scan code, extended

// The layout state used when keys travel as characters.
struct KeyTranslator {
    std::set<KeyId> character_keys;  // keys whose key-down went as characters
    std::set<KeyId> pressed;         // every key held, for the modifier state
    bool caps_lock = false;
    bool dead_key_pending = false;
    uint8_t group = 0;  // the layout of the last key event
};

// Present while the window covers the screen.
struct FullscreenState {
    bool bar_status = false;  // a Status is shown: the strip keeps showing
    std::string bar_text;     // "Переподключение…" with a Status, else empty
    MonotonicInstant bar_reason;
    bool bar_visible = false;
};

class ViewerWindow {
  public:
    // The end marker goes through `end_marker` when given (shared with whoever else may find
    // the window's end first), else straight through `sender`.
    ViewerWindow(ViewerWindowParams params, std::shared_ptr<ViewerWindowShared> shared,
                 WindowSender sender, const ViewerPlatform& platform,
                 std::unique_ptr<os::NativeWindow> window, os::H264Decoder decoder,
                 std::shared_ptr<WindowEndMarker> end_marker = nullptr);
    ~ViewerWindow();
    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;

    // Handles one event of the native window; true when the user closed the window or it went
    // away.
    bool handle_event(const os::WindowEvent& event);
    // Takes what the session handed over, decodes and shows it; gives the close state.
    CloseState on_frame_tick();
    // Runs the timers that are due; gives the instant of the next one.
    MonotonicInstant run_timers();

    // Handlers, public for the window's own loop and for tests.
    void on_key_event(uint16_t scan, bool extended, bool down);
    void send_mouse_move(os::WindowPoint at);
    void release_pressed_keys();
    void handle_command(uint32_t id);
    void toggle_fullscreen();
    void update_fullscreen_bar();
    void update_title();
    Status present_frame();
    void resize();
    void request_keyframe();
    void capture_thumbnail(bool force);

    // Ends the window: releases the native window, sends the end marker, then writes the last
    // thumbnail.
    void finish(const CloseState& close);

    os::NativeWindow& window() { return *window_; }
    const std::optional<FullscreenState>& fullscreen() const { return fullscreen_; }
    ScaleMode scale_mode() const { return menu_.scale; }
    uint32_t shown_monitor() const { return menu_.shown_monitor; }
    uint8_t held_buttons() const { return held_buttons_; }
    // Why the window went away under the viewer (another program destroyed it, or the display
    // was lost); nothing while it is there.
    const std::optional<std::string>& lost() const { return lost_; }
    const std::string& base_title() const { return base_title_; }

  private:
    MonotonicInstant now() const { return clock_->now(); }
    void send(quorvane::proto::ViewerMessage message);
    // Keys and characters; pointer events go to the shown monitor.
    void send_input(quorvane::proto::InputEvent event, bool pointer);
    bool character_key(uint16_t scan, bool extended, bool down);
    void reset_key_translator();
    void on_button(const os::window_event::Button& button);
    void on_focus(bool focused);
    void update_keyboard_grab();

    void apply_state(const ViewerState& state, bool characters, CloseState& close);
    bool replace_decoder(CloseState& close);
    void rebuild_menus();
    std::optional<os::BarView> bar_view();
    void set_quality(const quorvane::proto::Quality& quality);
    void set_scale_mode(uint32_t id);
    void select_monitor(uint32_t id);
    void toggle_audio_item(uint32_t id);
    void show_settings_menu();
    void ask_restart();
    void restore_from_fullscreen();
    std::string clipboard_status() const;
    os::WindowRect target_rect();

    // What the session gave.
    ViewerWindowParams params_;
    std::shared_ptr<ViewerWindowShared> shared_;
    WindowSender sender_;
    std::shared_ptr<WindowEndMarker> end_marker_;
    const ViewerPlatform& platform_;
    const MonotonicClock* clock_;
    std::unique_ptr<os::NativeWindow> window_;
    std::string base_title_;
    uint32_t host_width_ = 0;
    uint32_t host_height_ = 0;
    bool characters_ = false;
    bool status_shown_ = false;

    // Pictures.
    os::H264Decoder decoder_;
    uint32_t decoder_monitor_ = 0;
    std::optional<os::Nv12Image> picture_;
    // Where the pictures decoded since the window last took one differ from the one it has.
    os::PictureArea picture_change_;
    uint32_t picture_width_ = 0;
    uint32_t picture_height_ = 0;
    uint32_t picture_monitor_ = 0;
    std::optional<MonotonicInstant> last_keyframe_request_;
    // The queue dropped frames: frames until the next keyframe cannot be decoded.
    bool awaiting_keyframe_ = false;

    // Thumbnails.
    ThumbnailWriter thumbnails_;
    std::optional<MonotonicInstant> last_thumbnail_attempt_;

    // Menus (the monitor list and shown monitor live in them too).
    MenuState menu_;

    // Statistics since the last title update.
    uint64_t stat_bytes_ = 0;
    uint64_t stat_delay_sum_ = 0;
    uint64_t stat_delay_max_ = 0;
    uint64_t stat_encode_sum_ = 0;
    uint64_t stat_decode_sum_ = 0;
    uint32_t stat_frames_ = 0;
    MonotonicInstant last_title_update_;
    MonotonicInstant next_title_timer_;
    MonotonicInstant next_bar_timer_;

    // Keyboard and mouse.
    KeyTranslator translator_;
    std::set<KeyId> pressed_keys_;
    uint8_t held_buttons_ = 0;
    std::optional<std::pair<uint16_t, uint16_t>> last_pointer_;
    bool enter_swallowed_ = false;
    bool focused_ = false;
    bool keyboard_grabbed_ = false;

    std::optional<FullscreenState> fullscreen_;
    std::optional<std::string> lost_;
};

// The body of thread "viewer": creates the window, runs its loop until the session or the
// user closes it, or it goes away under it, and ends it. Gives the close reason the session
// gave, if any; a window that went away is an error with its reason. Either way the session
// gets the end marker first, and leaves the host as when the user closes the window; for a
// window that went away, as soon as the native window finds it out, whatever its loop is doing.
Result<std::optional<std::string>> run_viewer_window(ViewerWindowParams params,
                                                     std::shared_ptr<ViewerWindowShared> shared,
                                                     WindowSender sender,
                                                     const ViewerPlatform& platform);

}  // namespace quorvane::viewer
