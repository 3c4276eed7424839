/*
 * Converts device IDs between typed text and numbers.
 */
#include "proto/device_id.h"

#include "common/white_space.h"

namespace quorvane::proto {

std::optional<uint64_t> parse_device_id(std::string_view text) {
    std::string kept = quorvane::strip_whitespace(text);
    std::erase(kept, '-');
    // Nine digits at most also means the sum below cannot overflow.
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
    // Refuses a leading zero: "012345678" has nine digits but its value is below the minimum.
    if (id < kMinDeviceId || id > kMaxDeviceId) {
        return std::nullopt;
    }
    return id;
}

std::string format_device_id(uint64_t id) {
    const std::string digits = std::to_string(id);
    std::string out;
    // Does not check the range, so a shorter number ends in a partial group: 1234567 gives "123
    // 456 7".
    for (size_t i = 0; i < digits.size(); i += 3) {
        if (i > 0) {
            out += ' ';
        }
        out += digits.substr(i, 3);
    }
    return out;
}

}  // namespace quorvane::proto
