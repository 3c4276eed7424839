#include "desktop/tray/tray.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "desktop/tray/tray_service.h"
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
        hooks.exit_program = [] {
            std::fflush(nullptr);
            std::_Exit(0);
        };
        hooks.single_copy_name = single_copy_name();
        return new Tray(std::move(hooks));
    }();
    return *tray;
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
        result = process_tray().start();
    }
    return *result;
}

bool tray_window_exists() {
    return process_tray().icon_shown();
}

void show_tray_notice(std::string title, std::string text) {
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
