/*
 * Converts between Quality and its text. What quality_text writes parses back to the same value,
 * provided a MaxHeight lies within the limits.
 */
#include "proto/quality_text.h"

#include "common/white_space.h"

namespace quorvane::proto {

std::optional<Quality> parse_quality(std::string_view text) {
    text = quorvane::trim_white_space(text);
    if (text.empty() || text == "original") {
        return Quality::Original{};
    }
    if (text == "auto") {
        return Quality::Auto{};
    }
    // Strips every trailing "p", so "720pp" also gives 720, while "p" alone becomes empty and is
    // refused below.
    while (!text.empty() && text.back() == 'p') {
        text.remove_suffix(1);
    }
    // Drops one plus sign only: "+720" gives 720, "++720" fails at the digit check.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t height = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        height = height * 10 + static_cast<uint64_t>(digit - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        if (height > UINT32_MAX) {
            return std::nullopt;
        }
    }
    if (height < kMinQualityHeight || height > kMaxQualityHeight) {
        return std::nullopt;
    }
    return Quality::MaxHeight{static_cast<uint32_t>(height)};
}

std::string quality_text(const Quality& quality) {
    if (quality.is<Quality::Auto>()) {
        return "auto";
    }
    if (const auto* max_height = quality.get<Quality::MaxHeight>()) {
        return std::to_string(max_height->height);
    }
    return "original";
}

}  // namespace quorvane::proto
