// The viewer's commands: menus, full screen and its strip.
#include <algorithm>

#include "common/log.h"
#include "desktop/viewer/viewer_window.h"

namespace quorvane::viewer {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;
using quorvane::proto::ViewerMessage;

constexpr uint32_t kBarBackground = 0x222935;
constexpr uint32_t kBarText = 0xE8F3FF;
constexpr uint32_t kBarWidth = 640;  // at 96 dpi
constexpr uint32_t kBarHeight = 40;
// Pointer rows at the top of the screen that call the hidden strip.
constexpr int32_t kBarCallRows = 2;

}  // namespace

void ViewerWindow::rebuild_menus() {
    // In full screen the window has no menu bar; it gets the current one back on leaving.
    if (!fullscreen_) {
        // A menu bar can change the height left for the picture, so the size is compared around
        // the call and resize() runs only on a difference.
        os::WindowSize before = window_->client_size();
        window_->set_menu_bar(build_menu_bar(menu_));
        if (window_->client_size() != before) {
            resize();
        }
    }
}

void ViewerWindow::handle_command(uint32_t id) {
    namespace command = menu_command;
    // Monitor ids share every bit above the low eight, so one comparison catches the whole block;
    // select_monitor() refuses an index past the list.
    if ((id >> 8) == (command::kMonitorFirst >> 8)) {
        select_monitor(id);
        return;
    }
    switch (id) {
        case command::kFullscreen:
            toggle_fullscreen();
            return;
        case command::kSettings:
            show_settings_menu();
            return;
        case command::kMinimise:
            // Keys go up first, because a minimised window may not see their release.
            release_pressed_keys();
            window_->minimise();
            return;
        case command::kScaleFit:
        case command::kScaleStretch:
            set_scale_mode(id);
            return;
        case command::kListen:
        case command::kMicrophone:
            toggle_audio_item(id);
            return;
        case command::kSecureAttention:
            if (params_.secure_attention) {
                send(ViewerMessage::SecureAttention{});
            }
            return;
        case command::kRestart:
            ask_restart();
            return;
        default:
            break;
    }
    // Quality ids come from a table and so cannot be switch cases; an id found nowhere has no
    // effect.
    for (const QualityPreset& preset : quality_presets()) {
        if (preset.id == id) {
            set_quality(preset.quality);
            return;
        }
    }
}

void ViewerWindow::set_quality(const quorvane::proto::Quality& quality) {
    // Stored before the rebuild, which draws its marks from menu_.
    menu_.quality = quality;
    rebuild_menus();
    send(ViewerMessage::SetQuality{quality});
}

void ViewerWindow::set_scale_mode(uint32_t id) {
    menu_.scale = id == menu_command::kScaleStretch ? ScaleMode::Stretch : ScaleMode::Fit;
    rebuild_menus();
    // The remembered pointer position belongs to the old scale, so it is forgotten before the
    // frame is drawn again.
    last_pointer_.reset();
    (void)present_frame();
}

void ViewerWindow::select_monitor(uint32_t id) {
    size_t index = id - menu_command::kMonitorFirst;
    // An id below the first monitor wraps to a huge index and fails the same size check. Choosing
    // the monitor already shown sends nothing.
    if (index >= menu_.monitors.size() || status_shown_ ||
        menu_.shown_monitor == kSecureDesktopMonitor ||
        menu_.monitors[index].id == menu_.shown_monitor) {
        return;
    }
    release_pressed_keys();
    // The host releases held buttons on the monitor they were pressed on.
    static constexpr std::pair<uint8_t, MouseButtonKind (*)()> kButtons[] = {
        {held_button::kLeft, [] { return MouseButtonKind(MouseButtonKind::Left{}); }},
        {held_button::kRight, [] { return MouseButtonKind(MouseButtonKind::Right{}); }},
        {held_button::kMiddle, [] { return MouseButtonKind(MouseButtonKind::Middle{}); }},
        {held_button::kX1, [] { return MouseButtonKind(MouseButtonKind::X1{}); }},
        {held_button::kX2, [] { return MouseButtonKind(MouseButtonKind::X2{}); }},
    };
    // Each set bit yields one release: with left and X1 held, two messages go out. They must
    // precede SelectMonitor, and the mask is cleared so that no button counts as held on the new
    // monitor.
    for (const auto& [bit, kind] : kButtons) {
        if ((held_buttons_ & bit) != 0) {
            send_input(InputEvent::MouseButton{kind(), false}, true);
        }
    }
    held_buttons_ = 0;
    send(ViewerMessage::SelectMonitor{menu_.monitors[index].id});
}

void ViewerWindow::toggle_audio_item(uint32_t id) {
    // View-only mode blocks the microphone but still allows listening.
    if (!params_.sound || (id == menu_command::kMicrophone && params_.view_only)) {
        return;
    }
    if (id == menu_command::kListen) {
        menu_.listen = !menu_.listen;
    } else {
        menu_.microphone = !menu_.microphone;
    }
    rebuild_menus();
    // Both switches are sent whichever one changed, so the message always carries the full choice.
    send(ViewerMessage::AudioControl{menu_.listen, menu_.microphone});
}

void ViewerWindow::ask_restart() {
    // Runs before the question takes the focus, and also when the restart is then refused.
    release_pressed_keys();
    if (!params_.restart || params_.view_only) {
        return;
    }
    bool yes = window_->ask_yes_no(
        "Quorvane — перезагрузка",
        "Перезагрузить удалённый ПК?\n\nСеанс завершится. После запуска системы подключитесь по "
        "тому же ID и постоянному паролю. Сохраните открытые документы.");
    if (yes) {
        send(ViewerMessage::Restart{});
    }
}

void ViewerWindow::show_settings_menu() {
    if (!fullscreen_) {
        return;
    }
    release_pressed_keys();
    std::optional<os::BarView> bar = bar_view();
    // Opens at the strip's lower left corner, or at the screen's top left when the strip is
    // hidden.
    os::WindowPoint at{bar ? bar->rect.left : 0,
                       bar ? bar->rect.top + static_cast<int32_t>(bar->rect.height) : 0};
    window_->show_popup_menu(build_settings_menu(menu_), at);
}

std::optional<os::BarView> ViewerWindow::bar_view() {
    if (!fullscreen_ || !fullscreen_->bar_visible) {
        return std::nullopt;
    }
    uint32_t dpi = std::max<uint32_t>(window_->dpi(), 96);
    os::WindowSize screen = window_->window_size();
    // At 144 dpi the strip is 640 * 144 / 96 = 960 wide and 60 high; on a 1920-wide screen it
    // starts at 480. Capping the width at the screen's keeps the unsigned subtraction below from
    // wrapping.
    uint32_t width = std::min(dpi * kBarWidth / 96, screen.width);
    uint32_t height = dpi * kBarHeight / 96;
    os::BarView bar;
    bar.rect = {static_cast<int32_t>((screen.width - width) / 2), 0, width, height};
    bar.background_rgb = kBarBackground;
    bar.text_rgb = kBarText;
    std::string left = fullscreen_->bar_text;
    // The strip's own text wins, then the clipboard status, then the fixed label.
    if (left.empty()) {
        left = clipboard_status();
    }
    if (left.empty()) {
        left = "Quorvane · Настройки ▾";
    }
    auto w = static_cast<int32_t>(width);
    // Neighbouring cells share an edge computed the same way, so rounding leaves no gap: a width
    // of 960 splits at 384 and 864.
    bar.cells = {{0, w * 2 / 5, std::move(left)},
                 {w * 2 / 5, w * 9 / 10, "В окно  ·  Ctrl+Alt+Enter"},
                 {w * 9 / 10, w, "—"}};
    return bar;
}

void ViewerWindow::toggle_fullscreen() {
    release_pressed_keys();
    if (!fullscreen_) {
        // The menu bar goes before the switch and is put back if the switch fails; fullscreen_
        // then stays empty.
        window_->set_menu_bar({});
        if (Status entered = window_->set_fullscreen(true); !entered) {
            window_->set_menu_bar(build_menu_bar(menu_));
            log_warn(kWindowLogTarget, "полный экран: {}", entered.error().full());
        } else {
            // The current time starts the strip's visible period, so it can show on entry without
            // the pointer.
            fullscreen_ = FullscreenState{false, {}, now(), true};
            next_bar_timer_ = now() + kBarInterval;
            window_->set_bar(bar_view());
        }
    } else {
        restore_from_fullscreen();
    }
    // Needed after a failed switch too, since the menu bar was taken away and put back.
    resize();
    last_pointer_.reset();
}

void ViewerWindow::restore_from_fullscreen() {
    // Cleared first, so the window counts as windowed even if the system call below fails, which
    // is only logged.
    fullscreen_.reset();
    window_->set_bar(std::nullopt);
    if (Status left = window_->set_fullscreen(false); !left) {
        log_warn(kWindowLogTarget, "полный экран: {}", left.error().full());
    }
    window_->set_menu_bar(build_menu_bar(menu_));
}

void ViewerWindow::update_fullscreen_bar() {
    if (!fullscreen_) {
        return;
    }
    FullscreenState& state = *fullscreen_;
    // Without the focus the strip hides at once, and bar_reason is not renewed.
    if (!window_->is_focused() || window_->is_minimised()) {
        state.bar_visible = false;
        window_->set_bar(std::nullopt);
        return;
    }
    MonotonicInstant at = now();
    // While there is a status to show, the period restarts at every call and the strip cannot
    // expire.
    if (state.bar_status || !clipboard_status().empty()) {
        state.bar_reason = at;
    }
    // Where the strip is, visible or not.
    bool visible = state.bar_visible;
    // bar_view() gives nothing for a hidden strip, so the flag is raised just long enough to read
    // the rectangle, then restored. Without this the dereference would be invalid.
    state.bar_visible = true;
    os::WindowRect rect = bar_view()->rect;
    state.bar_visible = visible;
    std::optional<os::WindowPoint> pointer = window_->cursor_position();
    // A visible strip reacts over its full height, 40 rows at 96 dpi; a hidden one only in the top
    // two, so that pointing near the edge does not call it.
    int32_t bottom =
        visible ? rect.top + static_cast<int32_t>(rect.height) : rect.top + kBarCallRows;
    bool on_bar = pointer && pointer->x >= rect.left &&
                  pointer->x < rect.left + static_cast<int32_t>(rect.width) &&
                  pointer->y >= rect.top && pointer->y < bottom;
    if (held_buttons_ != 0) {
        // Never in the way of a drag.
        state.bar_visible = false;
    } else {
        if (on_bar) {
            state.bar_reason = at;
        }
        // The strip outlives its last reason by less than kBarVisibleFor. A drag hides it without
        // touching bar_reason, so it may return after the button goes up.
        state.bar_visible = at - state.bar_reason < kBarVisibleFor;
    }
    // Also removes the strip, as bar_view() is empty when the flag is down.
    window_->set_bar(bar_view());
}

}  // namespace quorvane::viewer
