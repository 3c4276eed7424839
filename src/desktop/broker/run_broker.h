// The `broker` role: started by the service on the display of the session in front of the
// seat, it serves one host process at a time on its socket, injects that host's input into
// the display and, while the session is the greeter or a lock screen, publishes the display's
// picture for the host's capture.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/error.h"
#include "desktop/command_line.h"

namespace quorvane::broker {

// Arguments after the role word: --session-kind <class> --session-user <uid>
// --session-group <gid> [--notify-fd <n>]. Returns only with an error.
Status run_broker(const command_line::Arguments& args);

// The bytes the broker writes to the service on its notify descriptor.
inline constexpr uint8_t kSecureAttentionRequest = 1;
inline constexpr uint8_t kRestartRequest = 2;
// A sign of life, written every kAliveInterval, so that the service notices a broker that
// hangs.
inline constexpr uint8_t kAliveSignal = 3;
inline constexpr std::chrono::seconds kAliveInterval{1};

}  // namespace quorvane::broker
