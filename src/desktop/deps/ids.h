// Device IDs, quality text and the built-in server list, as this module needs
// them from the protocol and network libraries. Stand-ins until those land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::deps {

struct Quality {
    enum class Kind { Auto, Original, MaxHeight };
    Kind kind = Kind::Original;
    std::uint32_t height = 0;  // only for MaxHeight

    static Quality automatic() { return {Kind::Auto, 0}; }
    static Quality original() { return {Kind::Original, 0}; }
    static Quality max_height(std::uint32_t h) { return {Kind::MaxHeight, h}; }
    bool operator==(const Quality&) const = default;
};

std::optional<Quality> parse_quality(std::string_view text);
std::string quality_text(const Quality& quality);

std::optional<std::uint64_t> parse_device_id(std::string_view text);
std::string format_device_id(std::uint64_t id);

// The built-in ID server addresses, without port.
std::string_view first_builtin_address();
std::string_view second_builtin_address();
bool is_builtin_server(std::string_view text);

// An unsigned decimal number: an optional leading "+", then ASCII digits only.
template <class T>
std::optional<T> parse_unsigned(std::string_view text);

}  // namespace quorvane::deps
