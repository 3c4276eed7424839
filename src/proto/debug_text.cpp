/*
 * Appends readable text for basic values to a caller's string, leaving what is already there, so
 * that the container and record templates can build nested output piece by piece. It also supplies
 * the field names those templates print for records.
 */
#include "proto/debug_text.h"

#include <cmath>

#include "proto/utf8.h"

namespace quorvane::proto {

void append_debug(std::string& out, uint8_t value) {
    out += fmt::format("{}", unsigned{value});
}
void append_debug(std::string& out, uint16_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, uint32_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, uint64_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, int16_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, int32_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, int64_t value) {
    out += fmt::format("{}", value);
}
void append_debug(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void append_debug(std::string& out, float value) {
    // A value of 2 formats as "2" and gains ".0" below; 0.5 and 1e+20 already show they are
    // floats, and infinities and NaN are left as they are.
    std::string text = fmt::format("{}", value);
    // Whole numbers keep a decimal point, so a float never reads as an integer.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    out += text;
}

// Walks the text one character at a time, because escaping depends on the code point and not on
// single bytes.
void append_debug(std::string& out, const std::string& value) {
    out += '"';
    std::string_view rest = value;
    while (!rest.empty()) {
        const Utf8Char c = next_utf8_char(rest);
        if (!c.code_point) {
            // Texts are checked UTF-8 once decoded; a stray byte made in memory
            // still shows, as the replacement character.
            out += "\uFFFD";
            // Moves on by a single byte, so the loop always advances and a valid character right
            // after the bad byte is still found.
            rest.remove_prefix(1);
            continue;
        }
        const char32_t cp = *c.code_point;
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                } else {
                    out.append(rest.substr(0, c.length));
                }
        }
        rest.remove_prefix(c.length);
    }
    out += '"';
}

void append_debug(std::string& out, const Ipv4Addr& value) {
    out += value.to_string();
}
void append_debug(std::string& out, const SocketAddr& value) {
    out += socket_addr_text(value);
}

namespace detail {
// Drops one name and its comma per step, then cuts at the next comma and trims spaces: index 1 of
// "path, size, is_dir" gives "size". An index past the last name gives an empty view. The result
// points into the list, which must outlive it.
std::string_view field_name(std::string_view list, size_t index) {
    for (size_t i = 0; i < index; ++i) {
        const size_t comma = list.find(',');
        if (comma == std::string_view::npos) {
            return {};
        }
        list.remove_prefix(comma + 1);
    }
    list = list.substr(0, list.find(','));
    while (!list.empty() && list.front() == ' ') {
        list.remove_prefix(1);
    }
    while (!list.empty() && list.back() == ' ') {
        list.remove_suffix(1);
    }
    return list;
}
}  // namespace detail

}  // namespace quorvane::proto
