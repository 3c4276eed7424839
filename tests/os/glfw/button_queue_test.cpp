/*
 * Checks that ButtonQueue turns button events arriving in a burst into one frame per accepted
 * change, so a click shorter than a frame is still seen. Events go in through push, then next
 * hands out one frame per call, given the buttons as the window system holds them now. While
 * changes wait, the frame shows the queued state and its place; once drained, it shows the state
 * passed in, with no place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/glfw/window_button_queue.h"

namespace quorvane::os {
namespace {

// Two different places, so a frame that reports the place of another event fails.
constexpr PointerPlace kA{10, 20};
constexpr PointerPlace kB{300, 40};

struct Event {
    int button;
    bool down;
    PointerPlace place;
};

// The value-initialised states start with every button up; index 0 is the left button.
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

// Events that all arrive between two frames, and what the frames after them are told (the
// last one with nothing left waiting).
TEST(ButtonQueue, EveryChangeGetsItsOwnFrameAtItsOwnPlace) {
    // now is passed to each next call of the case, standing for the real button state after all
    // the events have happened.
    struct Case {
        std::string name;
        std::vector<Event> events;
        ButtonStates now;
        std::vector<ButtonFrame> frames;
    };
    // In the quick click now is already up, yet the first frame must show the press. In the last
    // case the stray release and buttons 7 and -1 produce no frame, so the first one is the press
    // at kB.
    const std::vector<Case> cases{
        {"quick click",
         {{0, true, kA}, {0, false, kA}},
         left(false),
         {{left(true), kA}, {left(false), kA}, {left(false), std::nullopt}}},
        {"double click",
         {{0, true, kA}, {0, false, kA}, {0, true, kB}, {0, false, kB}},
         left(false),
         {{left(true), kA},
          {left(false), kA},
          {left(true), kB},
          {left(false), kB},
          {left(false), std::nullopt}}},
        {"press held past the frame",
         {{0, true, kA}},
         left(true),
         {{left(true), kA}, {left(true), std::nullopt}}},
        {"two buttons overlapping",
         {{0, true, kA}, {1, true, kB}, {0, false, kB}, {1, false, kB}},
         both(false, false),
         {{both(true, false), kA},
          {both(true, true), kB},
          {both(false, true), kB},
          {both(false, false), kB}}},
        {"release whose press the window never saw, and buttons it does not track",
         {{0, false, kA}, {7, true, kA}, {-1, true, kA}, {0, true, kB}},
         left(true),
         {{left(true), kB}, {left(true), std::nullopt}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ButtonQueue queue;
        for (const Event& event : c.events) {
            queue.push(event.button, event.down, event.place);
        }
        for (size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(queue.next(c.now), c.frames[i]) << "frame " << i;
        }
        // Also catches surplus changes in the overlapping case, whose list ends with the last
        // change rather than an idle frame.
        EXPECT_FALSE(queue.waiting());
    }
}

TEST(ButtonQueue, BeyondItsLimitTheButtonsAreShownAsTheyAreOnceDrained) {
    ButtonQueue queue;
    for (size_t i = 0; i < ButtonQueue::kLimit + 5; ++i) {
        // Even steps press and odd ones release, so each push is a real change and none is dropped
        // as a repeat.
        queue.push(0, i % 2 == 0, kA);
    }
    size_t changes = 0;
    while (queue.waiting()) {
        queue.next(left(true));
        ++changes;
    }
    // Five of the pushes get no frame of their own: the queue stays bounded.
    EXPECT_EQ(changes, ButtonQueue::kLimit);
    // The last kept change was a release; the window system holds the button down.
    EXPECT_EQ(queue.next(left(true)), (ButtonFrame{left(true), std::nullopt}));
}

}  // namespace
}  // namespace quorvane::os
