// The text form of `Quality`: "auto", "original" (or an empty text), or a
// height from 240 to 4320 with optional trailing "p", matched case-sensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/session_records.h"

namespace quorvane::proto {

inline constexpr uint32_t kMinQualityHeight = 240;
inline constexpr uint32_t kMaxQualityHeight = 4320;

std::optional<Quality> parse_quality(std::string_view text);

// "auto", "original", or the height in decimal without "p".
std::string quality_text(const Quality& quality);

}  // namespace quorvane::proto
