// The notification-area icon with its thread: the icon, its tooltip and notices, its menu
// ("Открыть Quorvane", "Выход"), the single-copy name, and every 400 ms the viewer-count box.
// The process has one (tray.h); tests make their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "net/supervision.h"

namespace quorvane::os {
class StatusIcon;
}

namespace quorvane::tray {

// The menu's items.
inline constexpr int32_t kOpenItem = 1;
inline constexpr int32_t kExitItem = 2;
inline constexpr int32_t kSeparatorItem = 3;

struct TrayHooks {
    // The number the viewer-count box shows (0: no box).
    std::function<uint64_t()> viewer_count;
    // A click on the icon, "Открыть Quorvane" and a later copy's request.
    std::function<void()> show_window;
    // "Выход", called after the icon is gone; ends the process.
    std::function<void()> exit_program;
    // The name a later copy asks (single_copy_name()); empty: none.
    std::string single_copy_name;
    // The X display of the viewer-count box; empty: $DISPLAY.
    std::string x_display;
};

class Tray {
  public:
    explicit Tray(TrayHooks hooks);
    // Stops the thread; the icon goes with its bus connection.
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Starts the thread "tray" and waits for its report: success once the icon is offered, or
    // "не удалось добавить значок в трей" with the reason. Without a notification area the
    // thread goes on serving the single-copy name and the viewer-count box; without a session
    // bus, the box.
    Status start();
    // Whether the icon was offered (and not removed since).
    bool icon_shown() const { return icon_shown_; }

    // Any thread: a newer notice replaces one the thread has not shown yet.
    void show_notice(std::string title, std::string text);
    // Any thread: the same text again changes nothing.
    void set_tooltip(std::string text);
    // Any thread: takes the icon out of the notification area.
    void remove_icon();

  private:
    void run(std::promise<Status>& report);
    // Until `stop_`: the viewer-count box every 400 ms and, when there is one, the icon.
    void serve(os::StatusIcon* icon);
    void apply_pending(os::StatusIcon& icon);
    void wake();
    std::shared_ptr<os::StatusIcon> current_icon();

    TrayHooks hooks_;
    std::mutex mutex_;
    std::string tooltip_ = "Quorvane";
    std::string applied_tooltip_;
    std::optional<std::pair<std::string, std::string>> pending_notice_;
    // Set by the thread while it runs, under the mutex; calls into it happen outside the
    // mutex, since the icon's callbacks come back here under the icon's own lock.
    std::shared_ptr<os::StatusIcon> icon_;
    std::atomic<bool> icon_shown_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The count the windowed program's tray shows: none while the system host serves this PC's
// viewers (system_host_active()), else the registry's count.
uint64_t tray_viewer_count(const quorvane::net::Supervision& supervision);

// The single-copy name of this desktop session (one per user bus and X display).
std::string single_copy_name();

}  // namespace quorvane::tray
