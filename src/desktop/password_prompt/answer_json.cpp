/*
 * Writes the password prompt's answer as one JSON value, escaping byte by byte without checking
 * that the text is valid UTF-8.
 */
#include "desktop/password_prompt/answer_json.h"

namespace quorvane::password_prompt {

std::string json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string prompt_answer_json(const std::optional<std::string>& password) {
    // Quoting keeps the cases apart: an empty password gives "" and the password null gives "null"
    // in quotes, neither being the bare null.
    return password ? json_string(*password) : "null";
}

}  // namespace quorvane::password_prompt
