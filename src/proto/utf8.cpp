/*
 * Walks UTF-8 one character at a time on top of the shared decoder, turning a failed decode into a
 * missing code point that the validity check treats as the end.
 */
#include "proto/utf8.h"

#include "common/utf8.h"

namespace quorvane::proto {

namespace {

// Decodes one character at the start of `bytes` (not empty); a malformed
// sequence gives no code point.
Utf8Char decode_one(std::span<const uint8_t> bytes) {
    size_t length = 0;
    const auto code_point = quorvane::decode_utf8_char(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), length);
    if (!code_point) {
        // The default value has no code point and a length of 1, whatever length the decoder left
        // behind.
        return {};
    }
    return {code_point, length};
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        // ASCII bytes are complete characters, so they skip the decoder.
        if (bytes[pos] < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Char decoded = decode_one(bytes.subspan(pos));
        if (!decoded.code_point) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

Utf8Char next_utf8_char(std::string_view text) {
    if (text.empty()) {
        // Length 0, not 1: there is no byte to step over.
        return {std::nullopt, 0};
    }
    return decode_one(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace quorvane::proto
