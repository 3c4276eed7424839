/*
 * Turns text into unsigned integers or doubles, reporting failure as a message instead of a
 * partial value. The integer path checks and accumulates one digit at a time. The floating-point
 * path first matches the whole text against its own grammar and only then hands it to the C
 * library, which accepts more forms than wanted here.
 */
#include "desktop/decimal.h"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <string>

namespace quorvane::decimal {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The standard decimal form of a floating-point number, or one of the
// spellings of infinity and not-a-number, in any letter case.
bool is_float_literal(std::string_view text) {
    // The sign goes before the word comparison, so "-inf" passes as well as "inf".
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        text.remove_prefix(1);
    }
    std::string lower;
    for (char c : text) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        return true;
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        ++i, ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            ++i, ++digits;
        }
    }
    // Digits on both sides of the point are counted together: "5." and ".5" pass, while "." and
    // "e5" stop here.
    if (digits == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

template <class T>
Result<T> parse_decimal(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    // A lone "+" ends up here and gets a different message from empty input; a second sign, as in
    // "++5", fails in the digit loop.
    if (text.empty()) {
        return fail("invalid digit found in string");
    }
    T value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return fail("invalid digit found in string");
        }
        const T digit = static_cast<T>(c - '0');
        // Tested before multiplying, so the value never wraps. For uint16_t with value 6553, digit
        // 5 gives a limit of 65530 / 10 = 6553 and passes as 65535; digit 6 gives 6552 and fails.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

template Result<std::uint16_t> parse_decimal<std::uint16_t>(std::string_view);
template Result<std::uint32_t> parse_decimal<std::uint32_t>(std::string_view);
template Result<std::uint64_t> parse_decimal<std::uint64_t>(std::string_view);

Result<double> parse_float(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse float from empty string");
    }
    if (!is_float_literal(text)) {
        return fail("invalid float literal");
    }
    // Created once and kept for the life of the process. A fixed locale keeps "." as the decimal
    // point whatever the process locale says.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // strtod_l needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace quorvane::decimal
