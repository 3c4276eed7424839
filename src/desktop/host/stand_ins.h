// What the host state needs from modules that are not in the tree yet, in the shape they
// will have: the window's repaint notifier, the host's shared input state and the wake
// agent. Each goes away when its module arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quorvane::host {

// Asks the main window for a new frame; empty for hosts without a window.
using RepaintNotifier = std::function<void()>;

// The input all sessions of a host share; here only what ending a session touches.
class HostInput {
  public:
    // Lets go of what the viewer still holds; `last`: no session is left.
    void release_viewer_input(uint64_t viewer, bool last) { released_.emplace_back(viewer, last); }
    const std::vector<std::pair<uint64_t, bool>>& released() const { return released_; }

  private:
    std::vector<std::pair<uint64_t, bool>> released_;
};

// The wake agent a registration loop starts (wake access for viewers, signed grants).
class WakeAgent;

}  // namespace quorvane::host
