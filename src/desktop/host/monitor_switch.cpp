/*
 * Checks a requested monitor number against what is being captured now, hands the change to the
 * capture side with a one-shot reply channel and waits for its answer no longer than the limit.
 */
#include "desktop/host/monitor_switch.h"

#include "common/runtime/oneshot.h"
#include "common/runtime/timeout.h"
#include "desktop/capture/displays.h"

namespace quorvane::host {

asio::awaitable<Status> switch_monitor(capture::CaptureControl& control, uint32_t monitor,
                                       std::chrono::steady_clock::duration limit) {
    if (monitor == 0 || monitor == capture::kSecureDesktopMonitor) {
        co_return fail("Некорректный номер монитора");
    }
    const uint32_t current = control.current_geometry().monitor;
    if (current == capture::kSecureDesktopMonitor) {
        co_return fail("Переключение доступно после входа в систему");
    }
    if (current == monitor) {
        co_return Status{};
    }
    auto [reply_tx, reply_rx] = make_oneshot<Status>();
    control.request_switch(capture::MonitorSwitch{monitor, std::move(reply_tx)});
    auto reply = co_await with_timeout(reply_rx.recv(), limit);
    if (!reply) {
        // An error here belongs to the wait or the channel; the capture side's own verdict, good
        // or bad, is inside the reply and returned as it is.
        if (reply.error().is(ErrorKind::Timeout)) {
            co_return fail("Монитор не ответил");
        }
        co_return fail(std::move(reply).error());
    }
    co_return std::move(*reply);
}

}  // namespace quorvane::host
