// Device IDs: nine decimal digits from 100000000 to 999999999, typed with any
// blanks or "-" and shown as three groups of three digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::proto {

inline constexpr uint64_t kMinDeviceId = 100000000;
inline constexpr uint64_t kMaxDeviceId = 999999999;

// Leaves out every Unicode white-space character and "-" wherever they stand;
// what is left must be exactly nine ASCII digits without a leading zero.
std::optional<uint64_t> parse_device_id(std::string_view text);

// "123 456 789": decimal digits in groups of three from the left.
std::string format_device_id(uint64_t id);

}  // namespace quorvane::proto
