/*
 * Settles a code point by elimination: characters with function keys first, then control codes,
 * Latin-1 and invalid values, so the last line sees only valid characters above 0xFF.
 */
#include "os/input_keysyms.h"

namespace quorvane::os {

std::optional<uint32_t> keysym_for_code_point(char32_t code_point) {
    switch (code_point) {
        case 0x08:
            return 0xFF08;  // BackSpace
        case 0x09:
            return 0xFF09;  // Tab
        case 0x0A:
        case 0x0D:
            return 0xFF0D;  // Return
        case 0x1B:
            return 0xFF1B;  // Escape
        case 0x7F:
            return 0xFFFF;  // Delete
        default:
            break;
    }
    if (code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0)) {
        return std::nullopt;
    }
    if (code_point <= 0xFF) {
        return static_cast<uint32_t>(code_point);
    }
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        return std::nullopt;
    }
    // The flag bit lies above the largest code point, so nothing overlaps: U+0416 gives
    // 0x01000416.
    return 0x01000000u | static_cast<uint32_t>(code_point);
}

}  // namespace quorvane::os
