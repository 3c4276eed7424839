// The signals that ask a process to stop: SIGINT (Ctrl+C), SIGTERM, SIGHUP (its terminal
// went away). A process that holds connections waits for them here and then closes what it
// holds with its peers, so that they learn of the end from its reason at once, not from a
// time-out seconds later.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

namespace quorvane {

// How long a process has, from the first stop signal, to close what it holds.
inline constexpr std::chrono::milliseconds kStopLimit{1000};

// Waits for the first stop signal and gives its number. From then on the process ends by
// itself once `limit` has passed, whatever still runs, and a second stop signal ends it at
// once (each with the signal's own default action). Cancelled, it leaves the three signals at
// their default action.
asio::awaitable<int> wait_for_stop_signal(std::chrono::milliseconds limit = kStopLimit);

}  // namespace quorvane
