// The wake panel's behaviour without drawing: which computer is selected, starting a wake and
// taking the job's messages. GUI thread only; it never waits for the network or the job.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/clock.h"
#include "common/repaint.h"
#include "desktop/ui/wake_job.h"
#include "desktop/ui/wake_panel.h"

namespace quorvane::ui {

inline constexpr std::chrono::seconds kWakeProfileReread{2};
inline constexpr std::chrono::milliseconds kWakePollRepaint{150};

inline constexpr std::string_view kWakeNoDataText =
    "Подключитесь к этому ПК один раз: Quorvane сам сохранит данные для пробуждения.";
inline constexpr std::string_view kWakeSearchingText = "Ищу путь пробуждения…";

// Makes the computer of `server` and `target` the selected one: a new selection re-reads its
// profile at once and clears the status line and unsaved edits; the same one is re-read at
// most every 2 whole seconds, and never while it has unsaved edits.
void select_wake_target(WakePanel& panel, std::string_view server, std::string_view target,
                        MonotonicInstant now = system_monotonic_clock().now());

// How a wake is started; tests replace the thread and the network.
struct WakeStarter {
    // Runs the body on a new thread; the error is the system's.
    std::function<Status(std::function<void()>)> start_thread;
    WakeJobServices services;
};
WakeStarter system_wake_starter();

// Starts a wake of the computer unless one runs: it must have a MAC, its profile is saved
// (a refusal shows the error's own message), and the job gets copies of what it needs.
void start_wake(WakePanel& panel, const RepaintNotifier& repaint, std::string_view server,
                std::string_view target, const WakeStarter& starter = system_wake_starter());

// Takes at most one message of the running job. True when a job was running at the call:
// the panel then asks for the next frame after 150 ms.
bool take_wake_update(WakePanel& panel);

}  // namespace quorvane::ui
