// The X server's keyboard mapping as the viewer's keyboard layout.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "os/keyboard_layout.h"

namespace quorvane::os {

// The X keyboard mapping of `display` (empty: $DISPLAY), read once, with its groups: a user
// with two layouts (say English and Russian) types in the one the key event names.
Result<std::unique_ptr<KeyboardLayout>> open_x_keyboard_layout(const std::string& display = {});

// The character of an X key symbol: Latin-1, Cyrillic and the Unicode key symbols; 0 for
// any other symbol (function keys included).
char32_t code_point_of_keysym(uint32_t keysym);

}  // namespace quorvane::os
