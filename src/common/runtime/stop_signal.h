// The signals that ask a process to stop: SIGINT (Ctrl+C), SIGTERM, SIGHUP (its terminal
// went away). A process that holds connections waits for them here and then closes what it
// holds with its peers, so that they learn of the end from its reason at once, not from a
// time-out seconds later. The process may ask the same of itself (the tray's "Выход", a window
// that went away under it): the same waits end, and the same close runs.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace quorvane {

// How long a process has, from the first stop signal, to close what it holds.
inline constexpr std::chrono::milliseconds kStopLimit{1000};

// What wait_for_stop_signal gives when the process asked itself to stop (no signal: nothing
// to pass on to other processes).
inline constexpr int kStopAsked = -1;

// Waits for the first stop signal and gives its number, or kStopAsked once the process asked
// itself to stop (at once when it already has). From a signal on the process ends by itself
// once `limit` has passed, whatever still runs, and a second stop signal ends it at once (each
// with the signal's own default action). Cancelled, it leaves the three signals at their
// default action.
//
// How the limit ends the process after a signal depends on the close, never on the clock: once
// the process has told `stop_closed_with_peers`, with the status its orderly stop gives, so
// that a parent sees the same stop whether the unwinding beat the limit or not; before that
// (the close itself hangs, its peers may not have been told) by the signal's default action.
asio::awaitable<int> wait_for_stop_signal(std::chrono::milliseconds limit = kStopLimit);

// Any thread: asks the process to stop as a stop signal does. Every wait_for_stop_signal,
// running or later, gives kStopAsked; the process ends by itself with `exit_code` once `limit`
// has passed, whatever still runs. Only the first ask counts; a stop signal after it ends the
// process at once.
void ask_process_to_stop(int exit_code, std::chrono::milliseconds limit = kStopLimit);

// Tells the stop's limit that what this process held with its peers is closed and that its
// orderly stop ends with `exit_status`. What is left to do then (tasks cancelled, threads
// joined, memory freed) concerns nobody outside the process.
void stop_closed_with_peers(int exit_status = 0);

// The rest of a stop's unwinding, after the close. In a build with test overrides,
// QUORVANE_TEST_STOP_UNWINDING_MS makes it last that long, as on a loaded machine (a slow CI
// runner, a sanitizer build), so that the limit's end of it can be seen.
void unwind_after_stop();

}  // namespace quorvane
