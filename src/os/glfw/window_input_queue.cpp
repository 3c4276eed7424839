/*
 * Holds input events in order of arrival and hands them out so that a frame gets at most one key
 * change, button change or wheel turn. The push methods append; `next` takes events from the
 * front, gathering characters, until one changes what the widgets were last told or turns the
 * wheel. The remembered key and button states decide that, so a press and its release land in
 * separate frames.
 */
#include "os/glfw/window_input_queue.h"

#include <algorithm>

namespace quorvane::os {

void InputQueue::push(const Event& event) {
    if (events_.size() < kLimit) {
        events_.push_back(event);
    }
}

void InputQueue::push_button(int button, bool down, PointerPlace place) {
    // Codes out of range are dropped here because `next` indexes its state arrays with them
    // unchecked.
    if (button >= 0 && static_cast<size_t>(button) < kQueuedButtons) {
        push({Kind::Button, button, down ? KeyAction::Press : KeyAction::Release, place, {}});
    }
}

void InputQueue::push_key(int key, KeyAction action) {
    if (key >= 0 && static_cast<size_t>(key) < kQueuedKeys) {
        push({Kind::Key, key, action, {}, {}});
    }
}

void InputQueue::push_character(char32_t code_point) {
    push({Kind::Character, static_cast<int>(code_point), KeyAction::Press, {}, {}});
}

void InputQueue::push_wheel(WheelStep step, PointerPlace place) {
    push({Kind::Wheel, 0, KeyAction::Press, place, step});
}

InputFrame InputQueue::next(const ButtonStates& now) {
    InputFrame frame;
    while (!events_.empty()) {
        const Event event = events_.front();
        events_.pop_front();
        if (event.kind == Kind::Character) {
            frame.characters.push_back(static_cast<char32_t>(event.code));
            continue;
        }
        if (event.kind == Kind::Wheel) {
            frame.wheel = event.wheel;
            frame.place = event.place;
            break;
        }
        const bool down = event.action != KeyAction::Release;
        bool& shown = event.kind == Kind::Button ? buttons_[static_cast<size_t>(event.code)]
                                                 : keys_[static_cast<size_t>(event.code)];
        // A release whose press came before the window saw any (or was dropped) changes
        // nothing the widgets know of; a repeat is a press again for those who count presses.
        if (shown == down && event.action != KeyAction::Repeat) {
            continue;
        }
        shown = down;
        if (event.kind == Kind::Button) {
            frame.place = event.place;
        } else {
            frame.key = KeyEvent{event.code, event.action};
        }
        break;
    }
    const bool buttons_waiting = std::any_of(events_.begin(), events_.end(),
                                             [](const Event& e) { return e.kind == Kind::Button; });
    // The live state is taken over only when this frame has no button change or wheel turn and no
    // button event waits. Otherwise a button already released would undo a press whose release is
    // still queued.
    if (!frame.place && !buttons_waiting) {
        buttons_ = now;
    }
    frame.buttons = buttons_;
    return frame;
}

}  // namespace quorvane::os
