// The X key symbol that types a Unicode character.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::os {

// Latin-1 characters are their own key symbols, every other character is 0x01000000 | code
// point; backspace, tab, line feed or return, escape and delete become their function keys.
// Other control characters, surrogates and values beyond U+10FFFF type nothing.
std::optional<uint32_t> keysym_for_code_point(char32_t code_point);

}  // namespace quorvane::os
