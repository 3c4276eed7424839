/*
 * Turns one pad report into the full list of evdev events for it: a key event for each button in
 * the table, then the hat, trigger and stick axes, then the closing SYN_REPORT. Nothing is kept
 * between calls, so values that did not change are listed again.
 */
#include <linux/input.h>

#include "os/gamepad_bus.h"

namespace quorvane::os {
namespace {

struct ButtonBit {
    uint16_t bit;
    uint16_t code;
};
// XInput button bits; the d-pad bits (0x000F) go to the hat axes.
constexpr ButtonBit kButtons[] = {
    {0x0010, BTN_START}, {0x0020, BTN_SELECT}, {0x0040, BTN_THUMBL}, {0x0080, BTN_THUMBR},
    {0x0100, BTN_TL},    {0x0200, BTN_TR},     {0x0400, BTN_MODE},   {0x1000, BTN_A},
    {0x2000, BTN_B},     {0x4000, BTN_X},      {0x8000, BTN_Y},
};
constexpr uint16_t kDpadUp = 0x0001;
constexpr uint16_t kDpadDown = 0x0002;
constexpr uint16_t kDpadLeft = 0x0004;
constexpr uint16_t kDpadRight = 0x0008;

// Opposite directions held together cancel out: left alone gives -1, right alone 1, both or
// neither 0.
int32_t hat(bool negative, bool positive) {
    return (positive ? 1 : 0) - (negative ? 1 : 0);
}

// evdev's y axes point down; the bitwise complement flips without overflowing at -32768.
int32_t flip(int16_t value) {
    // -32768 becomes 32767 and 32767 becomes -32768, so the result stays within 16 bits; 0 becomes
    // -1.
    return ~static_cast<int32_t>(value);
}

}  // namespace

std::vector<GamepadInputEvent> gamepad_events_for_report(const XusbReport& report) {
    std::vector<GamepadInputEvent> events;
    for (const ButtonBit& button : kButtons) {
        // Released buttons are listed too, with value 0, as the report is a state and not a
        // change.
        events.push_back({EV_KEY, button.code, (report.buttons & button.bit) != 0 ? 1 : 0});
    }
    uint16_t b = report.buttons;
    events.push_back({EV_ABS, ABS_HAT0X, hat((b & kDpadLeft) != 0, (b & kDpadRight) != 0)});
    events.push_back({EV_ABS, ABS_HAT0Y, hat((b & kDpadUp) != 0, (b & kDpadDown) != 0)});
    events.push_back({EV_ABS, ABS_Z, report.left_trigger});
    events.push_back({EV_ABS, ABS_RZ, report.right_trigger});
    events.push_back({EV_ABS, ABS_X, report.left_x});
    events.push_back({EV_ABS, ABS_Y, flip(report.left_y)});
    events.push_back({EV_ABS, ABS_RX, report.right_x});
    events.push_back({EV_ABS, ABS_RY, flip(report.right_y)});
    events.push_back({EV_SYN, SYN_REPORT, 0});
    return events;
}

}  // namespace quorvane::os
