#include "os/input_translator.h"

#include <gtest/gtest.h>

#include "os/input_keysyms.h"
#include "os/input_scancodes.h"

namespace quorvane::os {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;
using Actions = std::vector<InputAction>;

TEST(InputTarget, SpreadsTheRangeOverTheRectangle) {
    struct Case {
        TargetRect rect;
        uint16_t x, y;
        ScreenPoint expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 0, 0, {0, 0}},
        {{0, 0, 1920, 1080}, 65535, 65535, {1919, 1079}},  // the last pixel, not the edge
        {{1920, 0, 3200, 1024}, 0, 65535, {1920, 1023}},   // a second monitor on the right
        {{-1280, -200, 0, 824}, 65535, 0, {-1, -200}},     // left of the origin
        {{0, 0, 1920, 1080}, 32768, 32768, {960, 540}},    // 959.51 and 539.51 round up
        {{10, 10, 12, 11}, 65535, 65535, {11, 11}},        // 2 and 1 pixels: factor 1
        {{0, 0, 0, 0}, 65535, 32767, {1, 0}},              // empty target: factor 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_pointer_to_target(c.rect, c.x, c.y), c.expected)
            << c.rect.left << "," << c.rect.top << " " << c.x << "," << c.y;
    }
}

TEST(InputTranslator, MovesAndButtons) {
    InputTranslator translator;
    TargetRect rect{100, 50, 1124, 818};
    EXPECT_EQ(translator.translate(InputEvent::MouseMove{65535, 0}, rect),
              (Actions{PointerMotion{1123, 50}}));
    const std::pair<MouseButtonKind, uint8_t> buttons[] = {
        {MouseButtonKind::Left{}, 1}, {MouseButtonKind::Right{}, 3}, {MouseButtonKind::Middle{}, 2},
        {MouseButtonKind::X1{}, 8},   {MouseButtonKind::X2{}, 9},
    };
    for (auto [kind, x_button] : buttons) {
        EXPECT_EQ(translator.translate(InputEvent::MouseButton{kind, true}, rect),
                  (Actions{PointerButton{x_button, true}}));
        EXPECT_EQ(translator.translate(InputEvent::MouseButton{kind, false}, rect),
                  (Actions{PointerButton{x_button, false}}));
    }
}

Actions clicks(uint8_t button, int count) {
    Actions out;
    for (int i = 0; i < count; ++i) {
        out.push_back(PointerButton{button, true});
        out.push_back(PointerButton{button, false});
    }
    return out;
}

TEST(InputTranslator, WheelStepsAreNotchesOf120WithTheRestCarried) {
    InputTranslator translator;
    TargetRect rect;
    auto wheel = [&](int16_t dx, int16_t dy) {
        return translator.translate(InputEvent::Wheel{dx, dy}, rect);
    };
    EXPECT_EQ(wheel(0, 0), Actions{});
    EXPECT_EQ(wheel(0, 120), clicks(4, 1));   // away from the user: up
    EXPECT_EQ(wheel(0, -360), clicks(5, 3));  // towards the user: down
    EXPECT_EQ(wheel(120, 0), clicks(7, 1));   // right
    EXPECT_EQ(wheel(-240, 0), clicks(6, 2));  // left
    // Both set: the vertical wheel first.
    Actions both = clicks(4, 1);
    for (const auto& action : clicks(6, 1)) {
        both.push_back(action);
    }
    EXPECT_EQ(wheel(-120, 120), both);
    // A fine-grained wheel: four quarter notches make one step.
    EXPECT_EQ(wheel(0, 30), Actions{});
    EXPECT_EQ(wheel(0, 30), Actions{});
    EXPECT_EQ(wheel(0, 30), Actions{});
    EXPECT_EQ(wheel(0, 30), clicks(4, 1));
    // Turning back drops what was carried the other way.
    EXPECT_EQ(wheel(0, 90), Actions{});
    EXPECT_EQ(wheel(0, -120), clicks(5, 1));
}

TEST(InputTranslator, KeysGoByScanCode) {
    struct Case {
        uint16_t scancode;
        bool extended;
        std::optional<uint8_t> keycode;
    };
    const Case cases[] = {
        {0x1E, false, 38},   // A
        {0x01, false, 9},    // Esc
        {0x1C, false, 36},   // Enter
        {0x1C, true, 104},   // keypad Enter
        {0x1D, false, 37},   // left Ctrl
        {0x1D, true, 105},   // right Ctrl
        {0x38, true, 108},   // right Alt
        {0x48, true, 111},   // Up
        {0x48, false, 80},   // keypad 8
        {0x53, true, 119},   // Delete
        {0x5B, true, 133},   // left Windows key
        {0x45, true, 77},    // Num Lock
        {0x45, false, 127},  // Pause
        {0x37, true, 107},   // Print Screen
        {0x57, false, 95},   // F11
        {0x56, false, 94},   // the key left of Z on 102-key keyboards
        {0x00, false, std::nullopt},
        {0x7F, false, std::nullopt},
        {0x1E, true, std::nullopt},
        {0xE01D, false, std::nullopt},
    };
    InputTranslator translator;
    for (const auto& c : cases) {
        EXPECT_EQ(x_keycode_for_scancode({c.scancode, c.extended}), c.keycode)
            << std::hex << c.scancode << " " << c.extended;
        Actions expected;
        if (c.keycode) {
            expected.push_back(KeyStroke{*c.keycode, true});
            // The viewer's side turns the key code back into the same scan code.
            EXPECT_EQ(scancode_for_x_keycode(*c.keycode), (ScanCode{c.scancode, c.extended}));
        }
        EXPECT_EQ(translator.translate(InputEvent::Key{c.scancode, c.extended, true}, {}),
                  expected);
    }
}

TEST(InputTranslator, SurrogatePairsTypeOneCharacter) {
    InputTranslator translator;
    auto unit = [&](uint16_t value, bool down) {
        return translator.translate(InputEvent::Unicode{value, down}, {});
    };
    // "п" is a single unit.
    EXPECT_EQ(unit(0x043F, true), (Actions{TextKey{0x043F, true}}));
    EXPECT_EQ(unit(0x043F, false), (Actions{TextKey{0x043F, false}}));
    // U+1F600 as the viewer sends it: each unit pressed and released in turn.
    EXPECT_EQ(unit(0xD83D, true), Actions{});
    EXPECT_EQ(unit(0xD83D, false), Actions{});
    EXPECT_EQ(unit(0xDE00, true), (Actions{TextKey{0x1F600, true}}));
    EXPECT_EQ(unit(0xDE00, false), (Actions{TextKey{0x1F600, false}}));
    // Both halves down before either is released.
    EXPECT_EQ(unit(0xD83D, true), Actions{});
    EXPECT_EQ(unit(0xDC4D, true), (Actions{TextKey{0x1F44D, true}}));
    EXPECT_EQ(unit(0xDC4D, false), (Actions{TextKey{0x1F44D, false}}));
    EXPECT_EQ(unit(0xD83D, false), Actions{});
    // A lone low half types nothing; a high half followed by another character is dropped.
    EXPECT_EQ(unit(0xDE00, true), Actions{});
    EXPECT_EQ(unit(0xDE00, false), Actions{});
    EXPECT_EQ(unit(0xD83D, true), Actions{});
    EXPECT_EQ(unit(0x0041, true), (Actions{TextKey{0x41, true}}));
    EXPECT_EQ(unit(0xDE00, true), Actions{});
}

TEST(InputKeysyms, CharactersAndControlKeys) {
    EXPECT_EQ(keysym_for_code_point(U'a'), 0x61u);
    EXPECT_EQ(keysym_for_code_point(U'é'), 0xE9u);
    EXPECT_EQ(keysym_for_code_point(U'п'), 0x0100043Fu);
    EXPECT_EQ(keysym_for_code_point(U'€'), 0x010020ACu);
    EXPECT_EQ(keysym_for_code_point(0x1F600), 0x0101F600u);
    EXPECT_EQ(keysym_for_code_point(U'\r'), 0xFF0Du);
    EXPECT_EQ(keysym_for_code_point(U'\t'), 0xFF09u);
    EXPECT_EQ(keysym_for_code_point(0x01), std::nullopt);
    EXPECT_EQ(keysym_for_code_point(0x85), std::nullopt);
    EXPECT_EQ(keysym_for_code_point(0xD800), std::nullopt);
}

}  // namespace
}  // namespace quorvane::os
