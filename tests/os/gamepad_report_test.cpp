#include <linux/input.h>

#include <gtest/gtest.h>

#include "os/gamepad_bus.h"

namespace quorvane::os {
namespace {

int32_t value_of(const std::vector<GamepadInputEvent>& events, uint16_t type, uint16_t code) {
    for (const auto& event : events) {
        if (event.type == type && event.code == code) {
            return event.value;
        }
    }
    ADD_FAILURE() << "no event " << type << ":" << code;
    return 0;
}

TEST(GamepadReport, MapsToTheXbox360Layout) {
    // A, Y, left shoulder, start, d-pad up and left.
    XusbReport report{
        0x1000 | 0x8000 | 0x0100 | 0x0010 | 0x0001 | 0x0004, 7, 200, 1000, -32768, -1, 32767};
    auto events = gamepad_events_for_report(report);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_A), 1);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_Y), 1);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_TL), 1);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_START), 1);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_B), 0);
    EXPECT_EQ(value_of(events, EV_KEY, BTN_TR), 0);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_HAT0X), -1);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_HAT0Y), -1);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_Z), 7);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_RZ), 200);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_X), 1000);
    // Up is positive in the report and negative on evdev, without overflow at the ends.
    EXPECT_EQ(value_of(events, EV_ABS, ABS_Y), 32767);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_RX), -1);
    EXPECT_EQ(value_of(events, EV_ABS, ABS_RY), -32768);
    EXPECT_EQ(events.back(), (GamepadInputEvent{EV_SYN, SYN_REPORT, 0}));
    // Down and right together with up and left cancel out.
    auto both = gamepad_events_for_report(XusbReport{0x000F});
    EXPECT_EQ(value_of(both, EV_ABS, ABS_HAT0X), 0);
    EXPECT_EQ(value_of(both, EV_ABS, ABS_HAT0Y), 0);
}

}  // namespace
}  // namespace quorvane::os
