#include "desktop/tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/runtime/stop_signal.h"
#include "common/runtime/thread.h"
#include "desktop/tray/tray_service.h"
#include "desktop/tray/tray_text.h"
#include "net/process_supervision.h"
#include "os/systemd/status_icon_dbus.h"

namespace quorvane::tray {
namespace {

std::mutex shower_mutex;
std::function<void()>& shower() {
    static std::function<void()> value;
    return value;
}

// The process's tray. It is never destroyed: its thread runs until the process ends.
Tray& process_tray() {
    static Tray* tray = [] {
        TrayHooks hooks;
        hooks.viewer_count = [] {
            return tray_viewer_count(*quorvane::net::process_supervision());
        };
        hooks.show_window = [] { show_main_window(); };
        // The program ends as a stop signal ends it: its connections are closed with its
        // reason first, and it ends with code 0.
        hooks.exit_program = [] { ask_process_to_stop(0); };
        hooks.single_copy_name = single_copy_name();
        return new Tray(std::move(hooks));
    }();
    return *tray;
}

// Set by the first start_tray: from then on notices wait for the tray, as before it exists.
std::atomic<bool> tray_started{false};

// The notices of a process that never starts its tray (a viewer session): thread "notices"
// hands them to the desktop's notification service, so that a slow bus never holds up the
// caller; a newer notice replaces one not yet handed on, as in the tray. Never destroyed: the
// thread runs until the process ends.
class IconlessNotices {
  public:
    void show(std::string title, std::string text) {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::pair{std::move(title), std::move(text)};
            if (!thread_.joinable()) {
                thread_ = spawn_thread("notices", [this] { run(); });
            }
        }
        changed_.notify_one();
    }

  private:
    [[noreturn]] void run() {
        for (;;) {
            std::pair<std::string, std::string> notice;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return pending_.has_value(); });
                notice = std::move(*pending_);
                pending_.reset();
            }
            auto sent = os::send_desktop_notice(kAppTitle, kAppId,
                                                cut_to_utf16_units(notice.first, kNoticeTitleUnits),
                                                notice.second);
            if (!sent) {
                log_debug("quorvane::tray", "уведомление «{}» не показано: {}", notice.first,
                          sent.error().full());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::pair<std::string, std::string>> pending_;
    std::thread thread_;
};

IconlessNotices& iconless_notices() {
    static auto* notices = new IconlessNotices;
    return *notices;
}

}  // namespace

std::atomic<bool>& system_host_active() {
    static std::atomic<bool> value{false};
    return value;
}

std::atomic<bool>& start_hidden() {
    static std::atomic<bool> value{false};
    return value;
}

std::atomic<bool>& notice_shown() {
    static std::atomic<bool> value{false};
    return value;
}

void set_main_window_shower(std::function<void()> show) {
    std::lock_guard lock(shower_mutex);
    shower() = std::move(show);
}

void show_main_window() {
    std::function<void()> show;
    {
        std::lock_guard lock(shower_mutex);
        show = shower();
    }
    if (show) {
        show();
    }
}

Status start_tray() {
    static std::mutex once_mutex;
    static std::optional<Status> result;
    std::lock_guard lock(once_mutex);
    if (!result) {
        tray_started = true;
        result = process_tray().start();
    }
    return *result;
}

bool tray_window_exists() {
    return process_tray().icon_shown();
}

void show_tray_notice(std::string title, std::string text) {
    if (!tray_started) {
        iconless_notices().show(std::move(title), std::move(text));
        return;
    }
    process_tray().show_notice(std::move(title), std::move(text));
}

void set_tray_tooltip(std::string text) {
    process_tray().set_tooltip(std::move(text));
}

void remove_tray_icon() {
    process_tray().remove_icon();
}

bool ask_running_copy_to_show() {
    return os::ask_status_owner_to_show(single_copy_name()).has_value();
}

}  // namespace quorvane::tray
