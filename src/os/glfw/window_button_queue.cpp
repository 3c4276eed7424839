#include "os/glfw/window_button_queue.h"

namespace quorvane::os {

void ButtonQueue::push(int button, bool down, PointerPlace place) {
    if (button < 0 || static_cast<size_t>(button) >= kQueuedButtons || changes_.size() >= kLimit) {
        return;
    }
    changes_.push_back({static_cast<size_t>(button), down, place});
}

ButtonFrame ButtonQueue::next(const ButtonStates& now) {
    while (!changes_.empty()) {
        const Change change = changes_.front();
        changes_.pop_front();
        // A release whose press came before the window saw any (or was dropped) changes
        // nothing the widgets know of.
        if (shown_[change.button] == change.down) {
            continue;
        }
        shown_[change.button] = change.down;
        return {shown_, change.place};
    }
    shown_ = now;
    return {shown_, std::nullopt};
}

}  // namespace quorvane::os
