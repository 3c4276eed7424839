// The ways a window goes away under the program that made it: another client of its display
// destroys it or ends that program's connection (as xkill does), or its X server ends.
#pragma once

#include <memory>
#include <string>

#include "support/x11/x_window_shot.h"
#include "support/xvfb.h"

namespace quorvane::test {

enum class WindowLoss { Destroyed, ClientKilled, ServerEnded };

// Takes `window` (found on `server`'s display) away as `loss` says; for ServerEnded the
// server is killed (SIGKILL) and `window`, whose connection ends with it, is let go first.
void take_window_away(WindowLoss loss, std::unique_ptr<XWindowShot>& window, const Xvfb& server);

// "WindowDestroyed", "ClientKilled", "ServerEnded".
std::string window_loss_name(WindowLoss loss);

}  // namespace quorvane::test
