/*
 * Decodes Base64 in two passes: white space is first dropped into a compact copy, then each group
 * of four characters is packed into 24 bits and cut into bytes. The first unacceptable character
 * or length ends the call with nothing, so a partial result never reaches the caller.
 */
#include "common/base64.h"

#include <string>

namespace quorvane {
namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text) {
        if (!is_ascii_white_space(c)) {
            compact.push_back(c);
        }
    }
    // Checked after white space is gone, so the loop below can read four characters per group
    // without passing the end.
    if (compact.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(compact.size() / 4 * 3);
    for (size_t group = 0; group < compact.size(); group += 4) {
        uint32_t bits = 0;
        int padding = 0;
        for (size_t i = 0; i < 4; ++i) {
            const char c = compact[group + i];
            int value = 0;
            if (c == '=') {
                ++padding;
            } else {
                value = sextet(c);
                // A data character after "=" is refused here, so "TQ=A" gives nothing.
                if (value < 0 || padding > 0) {
                    return std::nullopt;
                }
            }
            bits = (bits << 6) | static_cast<uint32_t>(value);
        }
        // With "TQ==", T is 19 and Q is 16, so bits is 0x4D0000; two paddings leave one byte,
        // 0x4D.
        const int count = padding == 0 ? 3 : padding == 1 ? 2 : 1;
        for (int i = 0; i < count; ++i) {
            out.push_back(static_cast<uint8_t>(bits >> (16 - 8 * i)));
        }
    }
    return out;
}

}  // namespace quorvane
