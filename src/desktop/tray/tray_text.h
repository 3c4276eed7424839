// Texts the notification area shows are measured in UTF-16 units: the tooltip keeps 127, a
// notice's title 63 and its text 255.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::tray {

inline constexpr size_t kTooltipUnits = 127;
inline constexpr size_t kNoticeTitleUnits = 63;
inline constexpr size_t kNoticeTextUnits = 255;

// The longest start of `text` that fits in `units` UTF-16 units, as valid UTF-8 (bytes that
// are not UTF-8 become U+FFFD; a character never is split).
std::string cut_to_utf16_units(std::string_view text, size_t units);

}  // namespace quorvane::tray
