// The input as the widgets learn of it: typed characters, and one press or release of a key or
// mouse button (or one turn of the wheel) a frame, each mouse button change and wheel turn at the
// place the pointer had when it happened.
// ImGui takes keys and buttons as a state per frame, so a quick tap or click (or a whole double
// click) between two frames would otherwise shrink to one state or vanish, a press would count
// where the pointer is when the frame starts, and text typed after a key would come before it.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace quorvane::os {

// Window coordinates, as the window system reports the pointer.
struct PointerPlace {
    float x = 0;
    float y = 0;
    bool operator==(const PointerPlace&) const = default;
};

inline constexpr size_t kQueuedButtons = 5;
// Key codes below this are followed (the window system's key numbers).
inline constexpr size_t kQueuedKeys = 512;
using ButtonStates = std::array<bool, kQueuedButtons>;

enum class KeyAction { Release, Press, Repeat };

struct KeyEvent {
    int key = 0;
    KeyAction action = KeyAction::Press;
    bool operator==(const KeyEvent&) const = default;
};

// Wheel notches, as the window system counts them (positive: up, or right).
struct WheelStep {
    float x = 0;
    float y = 0;
    bool operator==(const WheelStep&) const = default;
};

// What one frame is told.
struct InputFrame {
    // Typed before this frame's key or button change.
    std::u32string characters;
    std::optional<KeyEvent> key;
    ButtonStates buttons{};
    // Where the pointer is for this frame's button change or wheel turn; none without one
    // (the pointer is where it is now).
    std::optional<PointerPlace> place;
    std::optional<WheelStep> wheel;
    bool operator==(const InputFrame&) const = default;
};

class InputQueue {
  public:
    // More waiting input than anyone gives between two frames; beyond it, input is dropped and
    // the buttons are shown as they are once the queue has emptied.
    static constexpr size_t kLimit = 256;

    // A press or release of mouse button `button` (0 the left one) at `place`.
    void push_button(int button, bool down, PointerPlace place);
    void push_key(int key, KeyAction action);
    void push_character(char32_t code_point);
    // A turn of the wheel at `place`: it scrolls what is under the pointer after the clicks
    // before it and before those after it.
    void push_wheel(WheelStep step, PointerPlace place);

    // The input for the next frame: the characters typed up to the oldest waiting change of a
    // key or button or turn of the wheel, and that change. Without button changes waiting, the
    // buttons are `now` (as the window system holds them).
    InputFrame next(const ButtonStates& now);

    // Whether input waits for later frames.
    bool waiting() const { return !events_.empty(); }

  private:
    enum class Kind { Button, Key, Character, Wheel };
    struct Event {
        Kind kind;
        int code;  // the button, the key or the code point
        KeyAction action;
        PointerPlace place;
        WheelStep wheel;
    };
    void push(const Event& event);

    std::deque<Event> events_;
    // What the frames were told so far.
    ButtonStates buttons_{};
    std::array<bool, kQueuedKeys> keys_{};
};

}  // namespace quorvane::os
