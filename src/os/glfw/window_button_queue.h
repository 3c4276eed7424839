// The mouse buttons as the widgets learn of them: one press or release per frame, each at the
// place the pointer had when it happened. ImGui takes the buttons as a state per frame, so a
// quick click (or a whole double click) between two frames would otherwise shrink to one state,
// and a press would count where the pointer is when the frame starts, not where it was pressed.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>

namespace quorvane::os {

// Window coordinates, as the window system reports the pointer.
struct PointerPlace {
    float x = 0;
    float y = 0;
    bool operator==(const PointerPlace&) const = default;
};

inline constexpr size_t kQueuedButtons = 5;
using ButtonStates = std::array<bool, kQueuedButtons>;

// What one frame is told.
struct ButtonFrame {
    ButtonStates down{};
    // Where the pointer is for this frame's change; none without a change (the pointer is
    // where it is now).
    std::optional<PointerPlace> place;
    bool operator==(const ButtonFrame&) const = default;
};

class ButtonQueue {
  public:
    // More waiting changes than anyone clicks between two frames; beyond it, changes are
    // dropped and the buttons are shown as they are once the queue has emptied.
    static constexpr size_t kLimit = 64;

    // A press or release of `button` (0 the left one) at `place`; other buttons are ignored.
    void push(int button, bool down, PointerPlace place);

    // The buttons for the next frame: the oldest waiting change; with none waiting, `now` (the
    // buttons as the window system holds them).
    ButtonFrame next(const ButtonStates& now);

    // Whether changes wait for later frames.
    bool waiting() const { return !changes_.empty(); }

  private:
    struct Change {
        size_t button;
        bool down;
        PointerPlace place;
    };
    std::deque<Change> changes_;
    // What the last frame was told.
    ButtonStates shown_{};
};

}  // namespace quorvane::os
