// What the host state needs from modules that are not in the tree yet, in the shape they
// will have: the window's repaint notifier and the wake agent. Each goes away when its module
// arrives.
#pragma once

#include <functional>

namespace quorvane::host {

// Asks the main window for a new frame; empty for hosts without a window.
using RepaintNotifier = std::function<void()>;

// The wake agent a registration loop starts (wake access for viewers, signed grants).
class WakeAgent;

}  // namespace quorvane::host
