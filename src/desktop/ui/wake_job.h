// One wake started from the main window: the wake itself and, for a computer known by its
// ID, the watch until the ID servers report it online. It runs on a worker thread of its own
// with a current-thread runtime and talks to the wake panel only through its channel and
// repaint requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/repaint.h"
#include "common/runtime/channel.h"
#include "desktop/ui/wake_panel.h"
#include "net/wol/wake_profile.h"
#include "proto/rv_messages.h"

namespace quorvane::ui {

inline constexpr std::string_view kWakeOnlineText = "Компьютер в сети — можно подключаться.";
inline constexpr std::string_view kWakeWaitingText = "Пакет отправлен. Жду появления ПК в сети…";
inline constexpr std::string_view kWakeGaveUpText =
    "Пакет отправлен, но ПК пока не появился. Проверьте питание, кабель и пробуждение в BIOS.";

// What a wake job reaches the network with, and its waits; tests shorten them.
struct WakeJobServices {
    std::function<asio::awaitable<Result<std::string>>(net::wol::Profile)> wake;
    std::function<asio::awaitable<Result<std::vector<proto::HostStatus>>>(std::string server,
                                                                          std::vector<uint64_t>)>
        probe_host_routes;
    std::chrono::milliseconds probe_pause{5000};
    std::chrono::seconds give_up{90};
    const MonotonicClock* clock = &system_monotonic_clock();
};

// The wake client and the ID servers' route probe.
WakeJobServices system_wake_job_services();

// What the panel hands to a job; the worker owns it for the job's life.
struct WakeJobInputs {
    net::wol::Profile profile;
    std::string server;
    std::optional<uint64_t> device_id;  // none when the target is an address
    UnboundedSender<WakeJobUpdate> updates;
    RepaintNotifier repaint;
    WakeJobServices services;
};

// Gives (failed, text); progress goes to the channel as messages that are not the last.
asio::awaitable<std::pair<bool, std::string>> wake_job(net::wol::Profile profile,
                                                       std::optional<uint64_t> device_id,
                                                       UnboundedSender<WakeJobUpdate>& updates,
                                                       RepaintNotifier repaint, std::string server,
                                                       WakeJobServices services);

// The worker thread's body: runs the job on a current-thread runtime, sends its text as the
// last message and asks for a frame.
void wake_worker(WakeJobInputs inputs);

}  // namespace quorvane::ui
