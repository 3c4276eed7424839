/*
 * Translates between scan codes and X key codes in both directions, with the evdev code as the
 * middle step. Each direction combines a table of exceptions with a range where scan code and
 * evdev code are equal, but they consult the two in opposite order. Scan code 0x45 is the reason
 * for the care: plain it is Pause, extended it is NumLock, while evdev 0x45 is NumLock. Nothing
 * here keeps state.
 */
#include "os/input_scancodes.h"

#include <linux/input-event-codes.h>
#include <array>

namespace quorvane::os {
namespace {

// A pair of `code` and `extended` appears once in the table, while an `evdev` value may repeat, as
// KEY_PAUSE and KEY_SYSRQ do.
struct ScanEntry {
    uint8_t code;
    bool extended;
    uint16_t evdev;
};

// Plain codes 0x01 to 0x53 are the evdev codes themselves (evdev numbering follows set 1);
// this table holds everything else. Where two scan codes type one key, the first listed is
// the one the reverse lookup gives.
constexpr std::array kTable = {
    // Plain codes beyond the main block.
    ScanEntry{0x45, false, KEY_PAUSE},  // Windows reports Pause as plain 0x45
    ScanEntry{0x56, false, KEY_102ND}, ScanEntry{0x57, false, KEY_F11},
    ScanEntry{0x58, false, KEY_F12}, ScanEntry{0x59, false, KEY_KPEQUAL},
    ScanEntry{0x64, false, KEY_F13}, ScanEntry{0x65, false, KEY_F14},
    ScanEntry{0x66, false, KEY_F15}, ScanEntry{0x67, false, KEY_F16},
    ScanEntry{0x68, false, KEY_F17}, ScanEntry{0x69, false, KEY_F18},
    ScanEntry{0x6A, false, KEY_F19}, ScanEntry{0x6B, false, KEY_F20},
    ScanEntry{0x6C, false, KEY_F21}, ScanEntry{0x6D, false, KEY_F22},
    ScanEntry{0x6E, false, KEY_F23}, ScanEntry{0x70, false, KEY_KATAKANAHIRAGANA},
    ScanEntry{0x73, false, KEY_RO}, ScanEntry{0x76, false, KEY_F24},
    ScanEntry{0x79, false, KEY_HENKAN}, ScanEntry{0x7B, false, KEY_MUHENKAN},
    ScanEntry{0x7D, false, KEY_YEN}, ScanEntry{0x7E, false, KEY_KPCOMMA},
    // Extended codes.
    ScanEntry{0x10, true, KEY_PREVIOUSSONG}, ScanEntry{0x19, true, KEY_NEXTSONG},
    ScanEntry{0x1C, true, KEY_KPENTER}, ScanEntry{0x1D, true, KEY_RIGHTCTRL},
    ScanEntry{0x20, true, KEY_MUTE}, ScanEntry{0x21, true, KEY_CALC},
    ScanEntry{0x22, true, KEY_PLAYPAUSE}, ScanEntry{0x24, true, KEY_STOPCD},
    ScanEntry{0x2E, true, KEY_VOLUMEDOWN}, ScanEntry{0x30, true, KEY_VOLUMEUP},
    ScanEntry{0x32, true, KEY_HOMEPAGE}, ScanEntry{0x35, true, KEY_KPSLASH},
    ScanEntry{0x37, true, KEY_SYSRQ},  // Print Screen
    ScanEntry{0x38, true, KEY_RIGHTALT}, ScanEntry{0x45, true, KEY_NUMLOCK},
    ScanEntry{0x46, true, KEY_PAUSE},  // Ctrl+Break
    ScanEntry{0x47, true, KEY_HOME}, ScanEntry{0x48, true, KEY_UP},
    ScanEntry{0x49, true, KEY_PAGEUP}, ScanEntry{0x4B, true, KEY_LEFT},
    ScanEntry{0x4D, true, KEY_RIGHT}, ScanEntry{0x4F, true, KEY_END},
    ScanEntry{0x50, true, KEY_DOWN}, ScanEntry{0x51, true, KEY_PAGEDOWN},
    ScanEntry{0x52, true, KEY_INSERT}, ScanEntry{0x53, true, KEY_DELETE},
    ScanEntry{0x5B, true, KEY_LEFTMETA}, ScanEntry{0x5C, true, KEY_RIGHTMETA},
    ScanEntry{0x5D, true, KEY_COMPOSE}, ScanEntry{0x5E, true, KEY_POWER},
    ScanEntry{0x5F, true, KEY_SLEEP}, ScanEntry{0x63, true, KEY_WAKEUP},
    ScanEntry{0x65, true, KEY_SEARCH}, ScanEntry{0x66, true, KEY_BOOKMARKS},
    ScanEntry{0x67, true, KEY_REFRESH}, ScanEntry{0x68, true, KEY_STOP},
    ScanEntry{0x69, true, KEY_FORWARD}, ScanEntry{0x6A, true, KEY_BACK},
    ScanEntry{0x6B, true, KEY_COMPUTER}, ScanEntry{0x6C, true, KEY_MAIL},
    ScanEntry{0x6D, true, KEY_MEDIA},
    // Second codes of keys listed above.
    ScanEntry{0x54, false, KEY_SYSRQ},  // Alt+Print Screen
};

// The X server numbers keys from 8: evdev code 1 is X key code 9.
constexpr unsigned kEvdevOffset = 8;
// The equal range stops here because plain 0x54 is a second code for Print Screen and comes from
// the table.
constexpr uint8_t kMainBlockLast = 0x53;

// The table has to be searched first: plain 0x45 also lies in the equal range, which would turn
// Pause into NumLock.
std::optional<uint16_t> evdev_for_scancode(ScanCode scan) {
    for (const auto& entry : kTable) {
        if (entry.code == scan.code && entry.extended == scan.extended) {
            return entry.evdev;
        }
    }
    // An extended code missing from the table gets no key rather than that of its plain twin:
    // extended 0x1E gives nothing, plain 0x1E gives KEY_A.
    if (!scan.extended && scan.code >= 0x01 && scan.code <= kMainBlockLast) {
        return scan.code;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint8_t> x_keycode_for_scancode(ScanCode scan) {
    auto evdev = evdev_for_scancode(scan);
    // X key codes are eight bits wide, so evdev 247 is the last that fits; a larger one would wrap
    // to another key in the cast.
    if (!evdev || *evdev + kEvdevOffset > 255) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(*evdev + kEvdevOffset);
}

std::optional<ScanCode> scancode_for_x_keycode(uint8_t keycode) {
    // Key codes up to 8 have no evdev key, and the unsigned subtraction below would wrap for those
    // under 8.
    if (keycode <= kEvdevOffset) {
        return std::nullopt;
    }
    unsigned evdev = keycode - kEvdevOffset;
    // NumLock is left to the table, which gives 0x45 extended; returned from here as plain 0x45 it
    // would read as Pause.
    if (evdev >= 0x01 && evdev <= kMainBlockLast && evdev != KEY_NUMLOCK) {
        return ScanCode{static_cast<uint16_t>(evdev), false};
    }
    for (const auto& entry : kTable) {
        if (entry.evdev == evdev) {
            return ScanCode{entry.code, entry.extended};
        }
    }
    return std::nullopt;
}

}  // namespace quorvane::os
