// The windowed program's notification-area icon, its notices and the process-wide values the
// main window and the tray share. Every function may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace quorvane::tray {

// The application's name and icon name in the notification area and in notices.
inline constexpr const char* kAppTitle = "Quorvane";
inline constexpr const char* kAppId = "quorvane";

// Set while the system host serves this PC's viewers instead of this process; the tray then
// reports no viewers.
std::atomic<bool>& system_host_active();
// The main window hides itself as soon as it is first visible (a `--tray` start).
std::atomic<bool>& start_hidden();
// The one-per-run "runs in the background" notice was shown (or must never be).
std::atomic<bool>& notice_shown();

// The main window publishes how to show itself (safe to call from any thread); the tray's
// "open" items and a second copy's request call it. Empty until the main window exists.
void set_main_window_shower(std::function<void()> show);
void show_main_window();

// Starts the thread "tray" and waits for its start report: success once the icon is offered
// on the session bus, or the error that stopped it (no status-notifier watcher: no tray).
// Without an icon the thread still answers later copies and shows the viewer count, as long
// as the session bus is there. Only the first call starts anything; later ones give its result.
Status start_tray();
// Whether the tray started; without it closing the main window ends the program.
bool tray_window_exists();

// A notice titled `title`: through the tray's icon once start_tray was called (waiting for the
// icon until it is shown; the text cut to what the tray shows); in a process that never
// starts its tray, a viewer session say, straight to the desktop's notification service,
// with the whole text.
void show_tray_notice(std::string title, std::string text);
void set_tray_tooltip(std::string text);
void remove_tray_icon();

// The 32 x 32 icon as RGBA rows from the top.
std::array<std::uint8_t, 4096> draw_tray_icon();

// Asks a copy of the program already running in this desktop session (same session bus and X
// display) to show its main window; true when one was found and told.
bool ask_running_copy_to_show();

}  // namespace quorvane::tray
