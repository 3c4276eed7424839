/*
 * Shortens text by walking its characters, adding up their UTF-16 units and UTF-8 bytes side by
 * side.
 */
#include "desktop/tray/tray_text.h"

#include "common/utf8.h"

namespace quorvane::tray {

std::string cut_to_utf16_units(std::string_view text, size_t units) {
    const std::string valid = to_valid_utf8(text);
    std::string_view rest = valid;
    size_t used = 0;
    size_t bytes = 0;
    while (!rest.empty()) {
        size_t length = 0;
        const char32_t character = decode_utf8_char(rest, length).value_or(U'\uFFFD');
        // Characters above U+FFFF take a surrogate pair: with 3 units, "ab😀" needs 4 and is cut to
        // "ab".
        const size_t needs = character > 0xFFFF ? 2 : 1;
        if (used + needs > units) {
            break;
        }
        used += needs;
        bytes += length;
        rest.remove_prefix(length);
    }
    return valid.substr(0, bytes);
}

}  // namespace quorvane::tray
