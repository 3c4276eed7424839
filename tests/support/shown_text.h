// Whether a line that holds a peer's words may be shown as it stands, in a log, a status line,
// a terminal or the window: short, and free of control characters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "common/peer_text.h"
#include "common/utf8.h"

namespace quorvane::test {

inline constexpr size_t kShownLineLimit = 1000;  // bytes

inline bool shown_safely(std::string_view line) {
    if (line.size() >= kShownLineLimit) {
        return false;
    }
    while (!line.empty()) {
        size_t length = 1;
        const auto code = decode_utf8_char(line, length);
        if (code && is_control_char(*code)) {
            return false;
        }
        line.remove_prefix(std::max<size_t>(length, 1));
    }
    return true;
}

}  // namespace quorvane::test
