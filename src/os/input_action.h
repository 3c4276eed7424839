// What the X server is asked to do for one viewer input event.
#pragma once

#include <cstdint>
#include <variant>

namespace quorvane::os {

// The pointer to an absolute position in root-window pixels.
struct PointerMotion {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const PointerMotion&) const = default;
};

// An X pointer button (1 left, 2 middle, 3 right, 4 to 7 wheel, 8 back, 9 forward).
struct PointerButton {
    uint8_t button = 0;
    bool down = false;
    bool operator==(const PointerButton&) const = default;
};

// A key by its X key code.
struct KeyStroke {
    uint8_t keycode = 0;
    bool down = false;
    bool operator==(const KeyStroke&) const = default;
};

// A character by its Unicode code point, typed through a temporary key mapping.
struct TextKey {
    char32_t code_point = 0;
    bool down = false;
    bool operator==(const TextKey&) const = default;
};

using InputAction = std::variant<PointerMotion, PointerButton, KeyStroke, TextKey>;

}  // namespace quorvane::os
