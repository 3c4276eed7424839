/*
 * Runs one viewer window from opening to end. `run_viewer_window` makes the decoder, the end
 * marker and the native window, then loops: it waits for native events, takes the session's data
 * in the frame tick, and runs the timers, whose next deadline bounds the next wait. Input and menu
 * commands leave through `sender_`; the session wakes the wait through the shared event. `finish`
 * must be the last step, since it gives up the native window that the other methods use.
 */
#include "desktop/viewer/viewer_window.h"

#include <algorithm>
#include <variant>

#include "common/log.h"

namespace quorvane::viewer {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::ViewerMessage;

// Joins the lambdas into one visitor, so overload resolution picks the handler by event type.
// `std::visit` needs a match for each alternative, so an event type without a handler does not
// compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Members are initialised in the order the class declares them: `params_` takes over `params`
// first, so the later ones must read `params_`, and `sender_` must be filled before a fallback end
// marker copies it. `platform_` is kept as a reference, so the platform must outlive the window.
ViewerWindow::ViewerWindow(ViewerWindowParams params, std::shared_ptr<ViewerWindowShared> shared,
                           WindowSender sender, const ViewerPlatform& platform,
                           std::unique_ptr<os::NativeWindow> window, os::H264Decoder decoder,
                           std::shared_ptr<WindowEndMarker> end_marker)
    : params_(std::move(params)),
      shared_(std::move(shared)),
      sender_(std::move(sender)),
      end_marker_(end_marker != nullptr ? std::move(end_marker)
                                        : std::make_shared<WindowEndMarker>(sender_)),
      platform_(platform),
      clock_(platform.clock != nullptr ? platform.clock : &system_monotonic_clock()),
      window_(std::move(window)),
      base_title_(params_.title),
      host_width_(params_.screen_width),
      host_height_(params_.screen_height),
      characters_(params_.characters),
      decoder_(std::move(decoder)),
      picture_width_(params_.screen_width),
      picture_height_(params_.screen_height),
      thumbnails_(params_.thumbnail_path, platform.thumbnail_worker) {
    menu_.quality_offered = params_.quality_menu;
    menu_.quality = params_.quality;
    menu_.sound_offered = params_.sound;
    menu_.secure_attention_offered = params_.secure_attention;
    menu_.restart_offered = params_.restart;
    menu_.view_only = params_.view_only;
    rebuild_menus();
    translator_.caps_lock = window_->caps_lock_on();
    MonotonicInstant start = now();
    last_title_update_ = start;
    // The first title update waits a full interval, so its rates are measured over about a second
    // and not over a moment near zero.
    next_title_timer_ = start + kTitleInterval;
    next_bar_timer_ = start + kBarInterval;
    // The window may have gained the focus before this object could hear of it, so the present
    // state is applied by hand. This also takes the first keyboard grab, when one is wanted.
    on_focus(window_->is_focused());
}

ViewerWindow::~ViewerWindow() = default;

void ViewerWindow::send(ViewerMessage message) {
    // A closed window channel drops the message.
    (void)sender_.send(WindowItem(std::move(message)));
}

// The view-only check sits here so that callers need not repeat it.
void ViewerWindow::send_input(InputEvent event, bool pointer) {
    if (params_.view_only) {
        return;
    }
    // Monitor 0 means that no single monitor is chosen, and pointer events then go as plain
    // `Input`. With monitor 2 shown, a wheel event goes as `MonitorInput{2, …}`, while a key still
    // goes as `Input`.
    if (pointer && menu_.shown_monitor != 0) {
        send(ViewerMessage::MonitorInput{menu_.shown_monitor, std::move(event)});
    } else {
        send(ViewerMessage::Input{std::move(event)});
    }
}

std::string ViewerWindow::clipboard_status() const {
    return platform_.clipboard_status ? platform_.clipboard_status() : std::string();
}

bool ViewerWindow::handle_event(const os::WindowEvent& event) {
    namespace we = os::window_event;
    bool closed = false;
    std::visit(Overloaded{
                   [&](const we::CloseRequested&) { closed = true; },
                   [&](const we::Lost& lost) {
                       log_warn(kWindowLogTarget, "окно просмотра пропало: {}", lost.reason);
                       // Kept for `run_viewer_window`, which turns it into an error after
                       // `finish`; without it a lost window would look like one the user closed.
                       lost_ = std::string(lost.reason);
                       closed = true;
                   },
                   [&](const we::Resized&) { resize(); },
                   [&](const we::FocusChanged& focus) { on_focus(focus.focused); },
                   [&](const we::Key& key) {
                       // Input this machine injected itself is never sent back to a host.
                       if (!key.injected) {
                           // Set before the key is handled, so that the translator holds this
                           // key's layout and not the previous one's.
                           translator_.group = key.group;
                           on_key_event(key.scan.code, key.scan.extended, key.down);
                       }
                   },
                   [&](const we::PointerMove& move) { send_mouse_move(move.at); },
                   [&](const we::Button& button) { on_button(button); },
                   [&](const we::Wheel& wheel) {
                       send_input(InputEvent::Wheel{wheel.dx, wheel.dy}, true);
                   },
                   [&](const we::MenuCommand& command) { handle_command(command.id); },
                   [&](const we::MenuOpened&) { release_pressed_keys(); },
                   [&](const we::BarClicked& click) {
                       // The strip has three click zones, reckoned in 64 bits so that the products
                       // cannot overflow. At width 1000, x from 0 to 399 opens the settings, 400
                       // to 899 toggles full screen, and 900 onwards minimises.
                       int64_t width = click.width;
                       if (click.x < width * 2 / 5) {
                           handle_command(menu_command::kSettings);
                       } else if (click.x < width * 9 / 10) {
                           handle_command(menu_command::kFullscreen);
                       } else {
                           handle_command(menu_command::kMinimise);
                       }
                   },
               },
               event);
    return closed;
}

void ViewerWindow::on_focus(bool focused) {
    // Once the focus is gone, the key-up may go to another window, and the host would keep the key
    // held.
    if (!focused) {
        release_pressed_keys();
    }
    focused_ = focused;
    update_keyboard_grab();
}

void ViewerWindow::update_keyboard_grab() {
    // The keyboard grab stands in for a low-level keyboard hook: while the window has the
    // focus, the desktop's own shortcuts (Alt+Tab, the Super key) reach the host. A grab takes
    // the keys of every window of the display, so it is held only while there is a host to
    // send them to: between connections the password question must get what is typed.
    const bool wanted = focused_ && !status_shown_ && !params_.view_only;
    if (wanted == keyboard_grabbed_) {
        return;
    }
    Status grabbed = window_->set_keyboard_grab(wanted);
    if (wanted && !grabbed) {
        log_warn(kWindowLogTarget, "перехват клавиш не включился: {}", grabbed.error().full());
        return;
    }
    // Reached only when the grab was obtained or a release was asked for. A failed grab leaves the
    // flag false, so the next call tries again.
    keyboard_grabbed_ = wanted;
}

// Each deadline is counted from the present and not from the old deadline, so a loop held up for
// three seconds updates the title once, not three times.
MonotonicInstant ViewerWindow::run_timers() {
    MonotonicInstant at = now();
    if (at >= next_title_timer_) {
        update_title();
        next_title_timer_ = at + kTitleInterval;
    }
    // Without the strip its timer is only pushed ahead and left out of the result, so a plain
    // window is not woken every 150 ms for nothing.
    if (!fullscreen_) {
        next_bar_timer_ = at + kBarInterval;
        return next_title_timer_;
    }
    if (at >= next_bar_timer_) {
        update_fullscreen_bar();
        next_bar_timer_ = at + kBarInterval;
    }
    return std::min(next_title_timer_, next_bar_timer_);
}

void ViewerWindow::update_title() {
    // This return comes before the counters are read, so they and `last_title_update_` are left as
    // they are.
    if (status_shown_) {
        return;  // a Status title stays as set
    }
    MonotonicInstant at = now();
    // The lower bound of one millisecond keeps the divisions below from meeting zero when two
    // updates come together.
    double seconds =
        std::max(0.001, std::chrono::duration<double>(at - last_title_update_).count());
    last_title_update_ = at;
    // Each counter is read and cleared in one step, so the next title starts from nothing. With
    // 250000 bytes in one second the rate below is 250000 × 8 / 1 / 1000000 = 2 Mbit/s.
    uint64_t bytes = std::exchange(stat_bytes_, 0);
    uint64_t delay_sum = std::exchange(stat_delay_sum_, 0);
    uint64_t delay_max = std::exchange(stat_delay_max_, 0);
    uint64_t encode_sum = std::exchange(stat_encode_sum_, 0);
    uint64_t decode_sum = std::exchange(stat_decode_sum_, 0);
    uint32_t frames = std::exchange(stat_frames_, 0);

    double fps = frames / seconds;
    double mbits = static_cast<double>(bytes) * 8 / seconds / 1000000;

    uint32_t screen_width = host_width_;
    uint32_t screen_height = host_height_;
    auto listed =
        std::find_if(menu_.monitors.begin(), menu_.monitors.end(),
                     [&](const auto& monitor) { return monitor.id == menu_.shown_monitor; });
    // The chosen monitor's size replaces the host's; an id missing from the list keeps the host's
    // size.
    if (listed != menu_.monitors.end()) {
        screen_width = listed->width;
        screen_height = listed->height;
    }
    std::string size_text;
    // A width of 0 means there is no picture size to compare, so only the screen size is shown.
    if (picture_width_ != 0 &&
        (picture_width_ != screen_width || picture_height_ != screen_height)) {
        size_text = fmt::format("экран {}×{}, видео {}×{}", screen_width, screen_height,
                                picture_width_, picture_height_);
    } else {
        size_text = fmt::format("{}×{}", screen_width, screen_height);
    }
    if (listed != menu_.monitors.end() && menu_.monitors.size() > 1) {
        size_text = fmt::format("Монитор {} · {}", listed->id, size_text);
    }

    std::string title;
    // The averages divide by `frames`, so they are made only when some came. The sums are in
    // microseconds: 600000 over 30 frames gives 20 ms.
    if (frames > 0) {
        double delay = static_cast<double>(delay_sum) / frames / 1000;
        double encode = static_cast<double>(encode_sum) / frames / 1000;
        double decode = static_cast<double>(decode_sum) / frames / 1000;
        title = fmt::format(
            "{} — {} · {:.0f} к/с · {:.1f} Мбит/с · задержка {:.0f} мс (кодер {:.1f}, декодер "
            "{:.1f})",
            base_title_, size_text, fps, mbits, delay, encode, decode);
        log_info(kWindowLogTarget,
                 "{:.0f} к/с, {:.1f} Мбит/с, задержка ср. {:.1f} / макс. {:.1f} мс, кодер {:.2f} "
                 "мс, декодер {:.2f} мс",
                 fps, mbits, delay, static_cast<double>(delay_max) / 1000, encode, decode);
    } else {
        title = fmt::format("{} — {} · экран не меняется", base_title_, size_text);
    }
    if (std::string status = clipboard_status(); !status.empty()) {
        title = fmt::format("{} · {}", title, status);
    }
    window_->set_title(title);
}

void ViewerWindow::finish(const CloseState& close) {
    // A close by the user arrives here with an empty state, so it shows no message.
    if (close.closed && close.reason) {
        log_info(kWindowLogTarget, "сеанс закрыт: {}", *close.reason);
        window_->show_warning("Quorvane",
                              fmt::format("Соединение разорвано.\n\n{}", *close.reason));
    }
    if (keyboard_grabbed_) {
        (void)window_->set_keyboard_grab(false);
        keyboard_grabbed_ = false;
    }
    // Detached before the window goes, so that a signal from the session cannot reach the waker of
    // a destroyed window.
    shared_->event().detach();
    // From here `window_` is null and `window()` must not be called; `lost()` still works.
    window_.reset();
    // The session leaves the host at the marker, which need not wait for the thumbnail's
    // encoding and writing: the session still waits for this thread's end report, which comes
    // after it.
    end_marker_->send();
    capture_thumbnail(/*force=*/true);
}

Result<std::optional<std::string>> run_viewer_window(ViewerWindowParams params,
                                                     std::shared_ptr<ViewerWindowShared> shared,
                                                     WindowSender sender,
                                                     const ViewerPlatform& platform) {
    // Made before the window, so a decoder failure returns without a window ever appearing.
    os::H264Decoder decoder = QV_TRY(platform.create_decoder());
    os::WindowSize size =
        first_client_size(platform.screen_size ? platform.screen_size() : std::nullopt,
                          params.screen_width, params.screen_height);
    auto end_marker = std::make_shared<WindowEndMarker>(sender);
    // The native window may see itself go while this thread is busy drawing or decoding a frame
    // (or held in a call on a display that is gone): the session is told at once, and leaves
    // the host as when the user closes the window.
    std::unique_ptr<os::NativeWindow> window = QV_TRY(platform.open_window(
        os::NativeWindowOptions{params.title, size, [end_marker] { end_marker->send(); }}));
    os::WindowSize client = window->client_size();
    log_info(kWindowLogTarget, "окно просмотра: {}x{}, вывод на «{}», tearing={}", client.width,
             client.height, window->renderer_name(), false);

    const MonotonicClock& clock =
        platform.clock != nullptr ? *platform.clock : system_monotonic_clock();
    // Attached before the first wait, so that what the session hands over can interrupt it.
    shared->event().attach(window->waker());
    ViewerWindow viewer(std::move(params), shared, std::move(sender), platform, std::move(window),
                        std::move(decoder), std::move(end_marker));
    CloseState close;
    MonotonicInstant next_timer = viewer.run_timers();
    for (;;) {
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and spin until
        // the deadline. A deadline already past gives a negative wait, raised to 0 below.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_timer - clock.now());
        // A signal raised while the loop was busy must not be slept through, so the wait becomes a
        // mere poll.
        if (shared->event().take()) {
            wait = std::chrono::milliseconds(0);
        }
        bool user_closed = false;
        for (const os::WindowEvent& event :
             viewer.window().wait_events(std::max(wait, std::chrono::milliseconds(0)))) {
            user_closed |= viewer.handle_event(event);
            // Events after the closing one in the same batch are dropped.
            if (user_closed) {
                break;
            }
        }
        if (user_closed) {
            close = CloseState{};  // the user closed it: no reason, no message
            break;
        }
        // Runs after every wait, even one that ended by timeout with no events.
        close = viewer.on_frame_tick();
        if (close.closed) {
            break;
        }
        next_timer = viewer.run_timers();
    }
    // Comes before the check for a lost window, so both results below follow the end marker.
    viewer.finish(close);
    if (viewer.lost()) {
        return fail(Error(*viewer.lost()).context("окно просмотра"));
    }
    return close.closed ? close.reason : std::nullopt;
}

}  // namespace quorvane::viewer
