// Keyboard scan codes as viewers send them (PC set-1 codes with the extended-key flag, in the
// convention of Windows key messages: NumLock is 0x45 extended, Pause is 0x45 plain) and the
// X key codes of the evdev keymap (evdev code + 8).
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::os {

struct ScanCode {
    uint16_t code = 0;
    bool extended = false;
    bool operator==(const ScanCode&) const = default;
};

// The X key code for a scan code; nothing for a code this keyboard has no key for.
std::optional<uint8_t> x_keycode_for_scancode(ScanCode scan);

// The scan code that types an X key code (the viewer's direction); nothing when none does.
std::optional<ScanCode> scancode_for_x_keycode(uint8_t keycode);

}  // namespace quorvane::os
