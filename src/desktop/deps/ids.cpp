/*
 * Converts device IDs, quality choices and unsigned numbers between text and values, and
 * recognises the built-in servers. The parsers return no value for text they refuse, and the
 * number-based ones share parse_unsigned, adding their own range checks. The formatters write
 * forms that the matching parser reads back, provided the value is within that parser's range.
 */
#include "desktop/deps/ids.h"

#include <charconv>
#include <limits>

#include "build_settings.h"
#include "desktop/deps/text.h"

namespace quorvane::deps {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Checking every character first also keeps out a minus sign or a second plus.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone may still not fit: "65536" as uint16_t is out of range and gives no value.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

template std::optional<std::uint16_t> parse_unsigned<std::uint16_t>(std::string_view);
template std::optional<std::uint32_t> parse_unsigned<std::uint32_t>(std::string_view);
template std::optional<std::uint64_t> parse_unsigned<std::uint64_t>(std::string_view);

std::optional<Quality> parse_quality(std::string_view text) {
    text = trim(text);
    // Empty text counts as a choice, the same as "original", and not as an error.
    if (text.empty() || text == "original") {
        return Quality::original();
    }
    if (text == "auto") {
        return Quality::automatic();
    }
    // Every trailing "p" goes, so "1080p" and "1080" both give 1080; "p" alone becomes empty and
    // is refused below.
    while (!text.empty() && text.back() == 'p') {
        text.remove_suffix(1);
    }
    auto height = parse_unsigned<std::uint32_t>(text);
    if (!height || *height < 240 || *height > 4320) {
        return std::nullopt;
    }
    return Quality::max_height(*height);
}

std::string quality_text(const Quality& quality) {
    switch (quality.kind) {
        case Quality::Kind::Auto:
            return "auto";
        case Quality::Kind::Original:
            return "original";
        case Quality::Kind::MaxHeight:
            break;
    }
    return std::to_string(quality.height);
}

std::optional<std::uint64_t> parse_device_id(std::string_view text) {
    std::string kept;
    std::string stripped = strip_whitespace(text);
    for (char c : stripped) {
        if (c != '-') {
            kept += c;
        }
    }
    // Counted after separators are dropped, so "123-456-789" has its nine characters.
    if (kept.size() != 9) {
        return std::nullopt;
    }
    auto value = parse_unsigned<std::uint64_t>(kept);
    // A leading zero fails the lower bound: "012345678" has nine digits but the value 12345678.
    if (!value || kept.front() == '+' || *value < 100000000 || *value > 999999999) {
        return std::nullopt;
    }
    return value;
}

std::string format_device_id(std::uint64_t id) {
    const std::string digits = std::to_string(id);
    std::string out;
    // Groups are cut from the left, which suits nine digits: 123456789 becomes "123 456 789".
    // Another length leaves the short group last, as in "123 4" for 1234.
    for (std::size_t i = 0; i < digits.size(); i += 3) {
        if (i > 0) {
            out += ' ';
        }
        out += digits.substr(i, 3);
    }
    return out;
}

std::string_view first_builtin_address() {
    return build::kBuiltinServer1;
}
std::string_view second_builtin_address() {
    return build::kBuiltinServer2;
}

bool is_builtin_server(std::string_view text) {
    text = trim(text);
    for (std::string_view address : {first_builtin_address(), second_builtin_address()}) {
        // An exact, case-sensitive match with no port or with this one; the same address with
        // another port does not count as built-in.
        if (text == address || text == std::string(address) + ":26661") {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane::deps
