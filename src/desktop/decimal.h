// Decimal numbers typed on the command line and read from the settings file: an optional
// leading "+", then ASCII digits only. The errors are the texts users see as causes.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace quorvane::decimal {

// For uint16_t, uint32_t and uint64_t.
template <class T>
Result<T> parse_decimal(std::string_view text);

// The value, or none for anything parse_decimal refuses.
template <class T>
std::optional<T> decimal_value(std::string_view text) {
    auto value = parse_decimal<T>(text);
    return value ? std::optional<T>(*value) : std::nullopt;
}

// The standard decimal form of a floating-point number (with an optional exponent), or a
// spelling of infinity or not-a-number in any letter case; read in the C locale.
Result<double> parse_float(std::string_view text);

}  // namespace quorvane::decimal
