#include "proto/device_id.h"

#include "proto/utf8.h"

namespace quorvane_proto {

std::optional<uint64_t> parse_device_id(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const Utf8Char c = next_utf8_char(text);
        const bool dropped =
            c.code_point && (is_unicode_whitespace(*c.code_point) || *c.code_point == U'-');
        if (!dropped) {
            kept.append(text.substr(0, c.length));
        }
        text.remove_prefix(c.length);
    }
    if (kept.size() != 9) {
        return std::nullopt;
    }
    uint64_t id = 0;
    for (char digit : kept) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        id = id * 10 + static_cast<uint64_t>(digit - '0');
    }
    if (id < kMinDeviceId || id > kMaxDeviceId) {
        return std::nullopt;
    }
    return id;
}

std::string format_device_id(uint64_t id) {
    const std::string digits = std::to_string(id);
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 3) {
        if (i > 0) {
            out += ' ';
        }
        out += digits.substr(i, 3);
    }
    return out;
}

}  // namespace quorvane_proto
