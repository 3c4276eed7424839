/*
 * Cleans a byte string into valid UTF-8 in one pass from left to right. At each position
 * lossy_utf8 asks valid_sequence for a whole character to copy; if there is none, it writes one
 * replacement character and lets invalid_length say how far to skip. Both helpers use the same
 * table of lead bytes and second-byte ranges, which must stay in step. Both need `at` to be inside
 * the string, as they read that byte unchecked.
 */
#include "net/text.h"

#include <cstdint>

namespace quorvane_net {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at `at`, or 0.
size_t valid_sequence(std::string_view bytes, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    const size_t left = bytes.size() - at;
    const uint8_t first = byte(0);
    if (first < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // The narrowed second byte bars overlong forms after E0 and F0, surrogates after ED and
        // values above U+10FFFF after F4.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first so that byte(1) is not read past the end.
    if (left < 2 || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (left <= i || byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

// How many bytes of an invalid sequence one replacement character stands for:
// the longest prefix of a valid sequence, at least one byte.
size_t invalid_length(std::string_view bytes, size_t at) {
    const size_t left = bytes.size() - at;
    const auto first = static_cast<uint8_t>(bytes[at]);
    size_t expected = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
        expected = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        expected = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        expected = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    size_t length = 1;
    if (length < left && length < expected) {
        const auto second = static_cast<uint8_t>(bytes[at + 1]);
        if (second < low || second > high) {
            // The second byte cannot continue this lead, so it is examined again on its own: ED A0
            // 80 gives three replacement characters.
            return 1;
        }
        ++length;
    }
    while (length < left && length < expected) {
        const auto next = static_cast<uint8_t>(bytes[at + length]);
        if (next < 0x80 || next > 0xBF) {
            break;
        }
        ++length;
    }
    return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    // Exact for valid input; a replacement takes three bytes for one to three bad ones, so the
    // text may still grow.
    text.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        if (const size_t length = valid_sequence(bytes, at); length > 0) {
            text.append(bytes.substr(at, length));
            at += length;
        } else {
            text.append(kReplacement);
            // E2 82 41 skips two bytes here, giving one U+FFFD and then "A". The skip is at least
            // one byte, so the loop always ends.
            at += invalid_length(bytes, at);
        }
    }
    return text;
}

}  // namespace quorvane_net
