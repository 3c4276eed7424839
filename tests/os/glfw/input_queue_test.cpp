/*
 * Checks that InputQueue replays buttons, keys, text and wheel steps in arrival order, one change
 * per frame, when they all arrive between two frames. Typed characters are gathered and delivered
 * with the next key change, or alone if none follows. The cases push a list of events, then
 * compare successive next results with expected frames built by small helpers. Frames carry the
 * button state reached so far in the queue, and the state passed to next takes over only once
 * nothing is waiting.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "os/glfw/window_input_queue.h"

namespace quorvane::os {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to sit in
// the namespace of InputFrame and not in the unnamed one below. Text is shown by its length, as a
// char32_t string has no plain stream output.
void PrintTo(const InputFrame& frame, std::ostream* out) {
    *out << "{text of " << frame.characters.size() << ", key ";
    if (frame.key) {
        *out << frame.key->key << "/" << static_cast<int>(frame.key->action);
    } else {
        *out << "-";
    }
    *out << ", left " << frame.buttons[0] << ", right " << frame.buttons[1] << ", place ";
    if (frame.place) {
        *out << frame.place->x << "," << frame.place->y;
    } else {
        *out << "-";
    }
    // Unlike key and place, the wheel is left out altogether when absent.
    if (frame.wheel) {
        *out << ", wheel " << frame.wheel->x << "," << frame.wheel->y;
    }
    *out << "}";
}

namespace {

constexpr PointerPlace kA{10, 20};
constexpr PointerPlace kB{300, 40};
// Key codes follow GLFW's numbering.
constexpr int kBackspace = 259;
constexpr int kEnter = 257;
constexpr int kKeyA = 65;

// Button, Key and Wheel are separate types so that the Event variant can hold a mixed sequence and
// the test loop can pick the matching push call by type. A bare char32_t is a typed character.
struct Button {
    int button;
    bool down;
    PointerPlace place;
};
struct Key {
    int key;
    KeyAction action;
};
struct Wheel {
    WheelStep step;
    PointerPlace place;
};
using Event = std::variant<Button, Key, char32_t, Wheel>;

ButtonStates left(bool down) {
    ButtonStates states{};
    states[0] = down;
    return states;
}

ButtonStates both(bool left_down, bool right_down) {
    ButtonStates states{};
    states[0] = left_down;
    states[1] = right_down;
    return states;
}

// Expects no text, key or wheel; the unnamed wheel member keeps its default. A place of nullopt
// describes the idle frame after the queue has drained.
InputFrame button_frame(ButtonStates buttons, std::optional<PointerPlace> place) {
    return {.characters = {}, .key = std::nullopt, .buttons = buttons, .place = place};
}

// The button state is part of the expectation, since a wheel frame still reports which buttons are
// down at that point.
InputFrame wheel_frame(ButtonStates buttons, WheelStep step, PointerPlace place) {
    return {
        .characters = {}, .key = std::nullopt, .buttons = buttons, .place = place, .wheel = step};
}

// Expects all buttons up and no place, so it fits only where no button is held when the frame is
// due.
InputFrame key_frame(std::u32string text, std::optional<KeyEvent> key) {
    return {.characters = std::move(text), .key = key, .buttons = {}, .place = std::nullopt};
}

// Input that all arrives between two frames, and what the frames after it are told (the last
// one with nothing left waiting).
TEST(InputQueue, EveryChangeGetsItsOwnFrameInOrder) {
    // now is the button state handed to every next call of the case, whatever is still queued.
    struct Case {
        std::string name;
        std::vector<Event> events;
        ButtonStates now;
        std::vector<InputFrame> frames;
    };
    const KeyEvent a_down{kKeyA, KeyAction::Press};
    const KeyEvent a_up{kKeyA, KeyAction::Release};
    // Text goes before the key in its frame: 'b', 'c', Enter gives one frame with "bc" and the
    // Enter press, while 'a' typed after its key press waits for the release. A second release and
    // keys -1 and 600 give no frame, so the trailing 'x' comes alone. Two equal wheel steps stay
    // two frames instead of being summed. In that case now has left down, yet the wheel frames
    // show it up, because the earlier release has been replayed and the later press has not.
    const std::vector<Case> cases{
        {"quick click",
         {Button{0, true, kA}, Button{0, false, kA}},
         left(false),
         {button_frame(left(true), kA), button_frame(left(false), kA),
          button_frame(left(false), std::nullopt)}},
        {"double click",
         {Button{0, true, kA}, Button{0, false, kA}, Button{0, true, kB}, Button{0, false, kB}},
         left(false),
         {button_frame(left(true), kA), button_frame(left(false), kA), button_frame(left(true), kB),
          button_frame(left(false), kB), button_frame(left(false), std::nullopt)}},
        {"press held past the frame",
         {Button{0, true, kA}},
         left(true),
         {button_frame(left(true), kA), button_frame(left(true), std::nullopt)}},
        {"two buttons overlapping",
         {Button{0, true, kA}, Button{1, true, kB}, Button{0, false, kB}, Button{1, false, kB}},
         both(false, false),
         {button_frame(both(true, false), kA), button_frame(both(true, true), kB),
          button_frame(both(false, true), kB), button_frame(both(false, false), kB)}},
        {"release whose press the window never saw, and buttons it does not follow",
         {Button{0, false, kA}, Button{7, true, kA}, Button{-1, true, kA}, Button{0, true, kB}},
         left(true),
         {button_frame(left(true), kB), button_frame(left(true), std::nullopt)}},
        {"a tapped key, text after it, Enter",
         {Key{kKeyA, KeyAction::Press}, U'a', Key{kKeyA, KeyAction::Release},
          Key{kBackspace, KeyAction::Press}, Key{kBackspace, KeyAction::Release}, U'b', U'c',
          Key{kEnter, KeyAction::Press}, Key{kEnter, KeyAction::Release}},
         left(false),
         {key_frame(U"", a_down), key_frame(U"a", a_up),
          key_frame(U"", KeyEvent{kBackspace, KeyAction::Press}),
          key_frame(U"", KeyEvent{kBackspace, KeyAction::Release}),
          key_frame(U"bc", KeyEvent{kEnter, KeyAction::Press}),
          key_frame(U"", KeyEvent{kEnter, KeyAction::Release}), key_frame(U"", std::nullopt)}},
        {"a held key repeats, a key released twice, keys it does not follow",
         {Key{kBackspace, KeyAction::Press}, Key{kBackspace, KeyAction::Repeat},
          Key{kBackspace, KeyAction::Release}, Key{kBackspace, KeyAction::Release},
          Key{-1, KeyAction::Press}, Key{600, KeyAction::Press}, U'x'},
         left(false),
         {key_frame(U"", KeyEvent{kBackspace, KeyAction::Press}),
          key_frame(U"", KeyEvent{kBackspace, KeyAction::Repeat}),
          key_frame(U"", KeyEvent{kBackspace, KeyAction::Release}), key_frame(U"x", std::nullopt)}},
        {"a click, the wheel turned twice, a press",
         {Button{0, true, kA}, Button{0, false, kA}, Wheel{{0, -1}, kB}, Wheel{{0, -1}, kB},
          Button{0, true, kB}},
         left(true),
         {button_frame(left(true), kA), button_frame(left(false), kA),
          wheel_frame(left(false), {0, -1}, kB), wheel_frame(left(false), {0, -1}, kB),
          button_frame(left(true), kB), button_frame(left(true), std::nullopt)}},
        {"a click among keys",
         {Key{kKeyA, KeyAction::Press}, Button{0, true, kA}, Button{0, false, kA},
          Key{kKeyA, KeyAction::Release}},
         left(false),
         {key_frame(U"", a_down), button_frame(left(true), kA), button_frame(left(false), kA),
          key_frame(U"", a_up)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputQueue queue;
        // The whole sequence is pushed before the first next call, as if it had arrived within a
        // single frame.
        for (const Event& event : c.events) {
            if (const auto* button = std::get_if<Button>(&event)) {
                queue.push_button(button->button, button->down, button->place);
            } else if (const auto* key = std::get_if<Key>(&event)) {
                queue.push_key(key->key, key->action);
            } else if (const auto* wheel = std::get_if<Wheel>(&event)) {
                queue.push_wheel(wheel->step, wheel->place);
            } else {
                // char32_t is the only alternative left here, so std::get cannot throw.
                queue.push_character(std::get<char32_t>(event));
            }
        }
        // Each next call consumes a frame, so the index follows the replay order and one missing
        // or extra frame shifts all later comparisons.
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(queue.next(c.now), c.frames[i]) << "frame " << i;
        }
        // Needed for cases whose list ends on a real change, such as the click among keys: it
        // proves that nothing more was queued.
        EXPECT_FALSE(queue.waiting());
    }
}

TEST(InputQueue, BeyondItsLimitTheButtonsAreShownAsTheyAreOnceDrained) {
    InputQueue queue;
    for (size_t i = 0; i < InputQueue::kLimit + 5; ++i) {
        // Alternating press and release makes every push a change of state; repeated presses would
        // not show where the limit lies.
        queue.push_button(0, i % 2 == 0, kA);
    }
    size_t changes = 0;
    while (queue.waiting()) {
        // Left is reported as held throughout the draining, though the queued frames alternate.
        // The results are dropped because only their number matters here.
        queue.next(left(true));
        ++changes;
    }
    // Exactly kLimit frames come out of kLimit + 5 pushes, so the overflow neither grows the queue
    // nor empties it.
    EXPECT_EQ(changes, InputQueue::kLimit);
    // The last kept change was a release; the window system holds the button down.
    EXPECT_EQ(queue.next(left(true)), button_frame(left(true), std::nullopt));
}

}  // namespace
}  // namespace quorvane::os
