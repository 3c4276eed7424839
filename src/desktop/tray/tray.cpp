#include "desktop/tray/tray.h"

#include <mutex>

namespace quorvane::tray {
namespace {

std::mutex shower_mutex;
std::function<void()>& shower() {
    static std::function<void()> value;
    return value;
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

// Placeholder until the status-notifier tray lands: no tray.
Status start_tray() {
    return fail("значок в трее недоступен");
}
bool tray_window_exists() {
    return false;
}
void show_tray_notice(std::string /*title*/, std::string /*text*/) {}
void set_tray_tooltip(std::string /*text*/) {}
void remove_tray_icon() {}
std::array<std::uint8_t, 4096> draw_tray_icon() {
    return {};
}
bool ask_running_copy_to_show() {
    return false;
}

}  // namespace quorvane::tray
