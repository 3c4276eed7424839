// A viewer's choice of another monitor, handed to the session's capture thread.
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/capture/capture_control.h"

namespace quorvane::host {

// Nothing once the monitor with display number `monitor` is captured (at once when it
// already was), or the error: "Некорректный номер монитора", "Переключение доступно после
// входа в систему", the capture thread's own error, "channel closed" for a request replaced
// by a newer one, "Монитор не ответил" after `limit`.
asio::awaitable<Status> switch_monitor(capture::CaptureControl& control, uint32_t monitor,
                                       std::chrono::steady_clock::duration limit);

}  // namespace quorvane::host
