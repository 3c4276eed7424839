// The local keyboard layout as the viewer asks it which characters a key types.
#pragma once

#include <cstdint>
#include <string>

#include "os/input_scancodes.h"

namespace quorvane::os {

// The modifier state a character depends on.
struct LayoutModifiers {
    bool shift = false;
    bool altgr = false;      // the right Alt key
    bool caps_lock = false;  // toggled on
    uint8_t group = 0;       // the layout the user switched to, 0 for the first
};

struct LayoutOutput {
    bool dead = false;     // a dead key: it types nothing now but changes the next key
    std::u16string units;  // what the key types, UTF-16; empty for none
};

class KeyboardLayout {
  public:
    virtual ~KeyboardLayout() = default;
    // Whether the layout has a key for this scan code at all.
    virtual bool has_key(ScanCode scan) = 0;
    virtual LayoutOutput translate(ScanCode scan, const LayoutModifiers& modifiers) = 0;
};

}  // namespace quorvane::os
