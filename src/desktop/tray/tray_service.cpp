/*
 * Runs one thread that serves the status icon and the viewer-count box, and passes it requests
 * made on other threads. Callers leave a tooltip or notice under the mutex and wake the icon; the
 * thread collects them in apply_pending on its next pass through serve. The thread's body, run,
 * opens the icon, reports the result to the waiting start and then serves until the stop flag is
 * set or the icon's loop fails.
 */
#include "desktop/tray/tray_service.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/runtime/thread.h"
#include "desktop/tray/tray.h"
#include "desktop/tray/tray_text.h"
#include "os/systemd/status_icon_dbus.h"
#include "os/x11/viewer_indicator_x11.h"

namespace quorvane::tray {
namespace {

using namespace std::chrono_literals;

constexpr auto kCountPeriod = 400ms;

// The user reads our own reason in Russian; the bus's words (in English) go to the debug log.
Status tray_failure(std::string_view reason, const Error& system) {
    log_debug("quorvane::tray", "трей: {}", system.full());
    return fail(Error(std::string(reason)).context("не удалось добавить значок в трей"));
}

}  // namespace

uint64_t tray_viewer_count(const quorvane::net::Supervision& supervision) {
    return system_host_active() ? 0 : quorvane::net::supervised_viewer_count(supervision);
}

std::string single_copy_name() {
    // Bus names allow letters, digits and "_" in each element; the display ":0.0" becomes
    // "_0_0".
    const char* display = std::getenv("DISPLAY");
    // The prefix keeps the element from being empty or starting with a digit, which bus names
    // forbid. An unset and an empty DISPLAY both give plain "Display".
    std::string element = "Display";
    for (const char c : std::string(display != nullptr ? display : "")) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        element += plain ? c : '_';
    }
    return "io.quorvane.Quorvane." + element;
}

Tray::Tray(TrayHooks hooks) : hooks_(std::move(hooks)) {}

Tray::~Tray() {
    // The flag is set before the wake, so that the woken loop sees it. The join must come from
    // another thread and before the members go, since the thread uses them through `this`.
    stop_ = true;
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
}

Status Tray::start() {
    std::promise<Status> report;
    auto reported = report.get_future();
    // The promise lives on this stack and is lent to the thread, so each path through run must
    // report once, or this call never returns. Call start once: assigning over a thread that is
    // still joinable terminates the program.
    thread_ = spawn_thread("tray", [this, &report] { run(report); });
    return reported.get();
}

void Tray::show_notice(std::string title, std::string text) {
    {
        // The inner scope frees the mutex before wake, which locks it again through current_icon;
        // std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        pending_notice_ = std::pair{std::move(title), std::move(text)};
    }
    wake();
}

void Tray::set_tooltip(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (text == tooltip_) {
            return;
        }
        tooltip_ = std::move(text);
    }
    wake();
}

// Returns a shared copy, so the icon stays alive for the caller even if run clears `icon_`
// meanwhile.
std::shared_ptr<os::StatusIcon> Tray::current_icon() {
    std::lock_guard lock(mutex_);
    return icon_;
}

void Tray::remove_icon() {
    icon_shown_ = false;
    if (auto icon = current_icon()) {
        icon->remove();
    }
}

// Without an icon this does nothing. A request made before the icon opens is not lost: it stays in
// the members until the first apply_pending.
void Tray::wake() {
    if (auto icon = current_icon()) {
        icon->wake();
    }
}

void Tray::apply_pending(os::StatusIcon& icon) {
    std::string tooltip;
    std::optional<std::pair<std::string, std::string>> notice;
    {
        std::lock_guard lock(mutex_);
        tooltip = tooltip_;
        notice = std::move(pending_notice_);
        // A moved-from optional still holds a value; without the reset the next pass would show an
        // emptied notice.
        pending_notice_.reset();
    }
    // Only the tray thread touches `applied_tooltip_`, so no lock is needed here. It holds the
    // uncut text, so a change beyond the cut still counts as a change.
    if (tooltip != applied_tooltip_) {
        applied_tooltip_ = tooltip;
        icon.set_tooltip(cut_to_utf16_units(tooltip, kTooltipUnits));
    }
    if (notice) {
        icon.show_notice(cut_to_utf16_units(notice->first, kNoticeTitleUnits),
                         cut_to_utf16_units(notice->second, kNoticeTextUnits));
    }
}

void Tray::run(std::promise<Status>& report) {
    os::StatusIconOptions options;
    options.id = kAppId;
    options.title = kAppTitle;
    {
        std::lock_guard lock(mutex_);
        // Records the text the icon opens with, so the first apply_pending sends a tooltip only if
        // it changed in between.
        applied_tooltip_ = tooltip_;
    }
    options.tooltip = cut_to_utf16_units(applied_tooltip_, kTooltipUnits);
    options.size = 32;
    const auto picture = draw_tray_icon();
    options.rgba.assign(picture.begin(), picture.end());
    options.menu = {{kOpenItem, "Открыть Quorvane"}, {kSeparatorItem, ""}, {kExitItem, "Выход"}};
    options.single_copy_name = hooks_.single_copy_name;
    auto show_window = [this] {
        if (hooks_.show_window) {
            hooks_.show_window();
        }
    };
    options.on_activate = show_window;
    options.on_show_request = show_window;
    // Ids other than these two, the separator's included, do nothing.
    options.on_menu_item = [this, show_window](int32_t id) {
        if (id == kOpenItem) {
            show_window();
        } else if (id == kExitItem) {
            remove_icon();
            if (hooks_.exit_program) {
                hooks_.exit_program();
            }
        }
    };

    auto opened = os::open_status_icon(std::move(options));
    if (!opened) {
        report.set_value(tray_failure("нет сеансовой шины D-Bus", opened.error()));
        // Without a session bus there is no icon, but the box is a window of the display.
        serve(nullptr);
        return;
    }
    std::shared_ptr<os::StatusIcon> icon = std::move(*opened);
    {
        // Published before show_icon, so other threads can already wake or remove the icon while
        // it is being offered.
        std::lock_guard lock(mutex_);
        icon_ = icon;
    }
    Status shown = icon->show_icon();
    if (shown) {
        icon_shown_ = true;
        report.set_value(Status{});
    } else {
        report.set_value(tray_failure("рабочий стол не показывает значки в трее", shown.error()));
    }

    serve(icon.get());
    {
        // Later requests find no icon from here on. The object itself goes when the local pointer
        // and the copies taken by current_icon are released.
        std::lock_guard lock(mutex_);
        icon_ = nullptr;
    }
}

void Tray::serve(os::StatusIcon* icon) {
    os::ViewerIndicator indicator(hooks_.x_display);
    // Starting at the present makes the first pass show the count at once.
    auto next_count = std::chrono::steady_clock::now();
    while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_count) {
            indicator.show_viewer_count(hooks_.viewer_count ? hooks_.viewer_count() : 0);
            // Counted from this pass and not from the missed deadline, so a long delay is not
            // followed by a burst of counts.
            next_count = now + kCountPeriod;
            indicator.handle_events();
        }
        const int fds[] = {indicator.event_fd()};
        // Rounding up turns a remaining 0.3 ms into 1 ms; rounding down would give 0 and spin
        // until the deadline. The floor of 0 matters because poll takes a negative timeout as
        // "wait forever".
        const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                                       next_count - std::chrono::steady_clock::now()),
                                   0ms);
        if (icon != nullptr) {
            apply_pending(*icon);
            if (auto ran = icon->run_for(wait, fds); !ran) {
                // An icon error ends the whole loop, and the viewer-count box with it.
                log_warn("quorvane::tray", "трей: {}", ran.error().full());
                break;
            }
        } else {
            // Nothing wakes this wait early: the thread ends at most one period after `stop_`.
            pollfd box{fds[0], POLLIN, 0};
            ::poll(&box, box.fd >= 0 ? 1 : 0, static_cast<int>(wait.count()));
        }
        indicator.handle_events();
    }
}

}  // namespace quorvane::tray
