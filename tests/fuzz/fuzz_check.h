// What the fuzz targets share: stopping with a message when a property does not hold, and
// reading the parameters of a run from the front of the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/utf8.h"

namespace quorvane::fuzz {

// Whether `text` may be shown as words that came from a peer: valid UTF-8 without control
// characters (C0, DEL, C1), at most `max_chars` characters.
inline bool is_clean_text(std::string_view text, size_t max_chars) {
    size_t chars = 0;
    for (size_t at = 0; at < text.size(); ++chars) {
        size_t length = 0;
        const auto c = decode_utf8_char(text.substr(at), length);
        if (!c || *c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) {
            return false;
        }
        at += length;
    }
    return chars <= max_chars;
}

[[noreturn]] inline void fault(const char* target, const char* what) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
}

// Takes bytes from the front of the input; 0 for the ones it does not have.
class InputReader {
  public:
    explicit InputReader(std::span<const uint8_t> input) : rest_(input) {}

    uint8_t byte() {
        if (rest_.empty()) {
            return 0;
        }
        const uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }
    uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
    std::span<const uint8_t> rest() const { return rest_; }

  private:
    std::span<const uint8_t> rest_;
};

}  // namespace quorvane::fuzz
