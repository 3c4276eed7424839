/*
 * Splits X display names into host, display and screen, and compares them by those parts instead
 * of by their text, so that different spellings of one display match.
 */
#include "os/display_name.h"

#include <charconv>
#include <cstdlib>

namespace quorvane::os {
namespace {

std::optional<unsigned> small_number(std::string_view text) {
    unsigned value = 0;
    // At most six digits pass, so the value cannot exceed 999999 and the unchecked conversion
    // below cannot overflow; signs and spaces are refused.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

std::optional<DisplayName> parse_display_name(std::string_view text) {
    // The last colon splits the name: "localhost:10.0" gives host "localhost" and rest "10.0".
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    DisplayName name;
    const std::string_view host = text.substr(0, colon);
    // "host::0" is another kind of transport altogether; its names are not compared.
    if (host.ends_with(':') || host.find_first_of(" \t\r\n") != host.npos) {
        return std::nullopt;
    }
    name.host = host == "unix" ? std::string() : std::string(host);
    const std::string_view rest = text.substr(colon + 1);
    const size_t dot = rest.find('.');
    const auto display = small_number(rest.substr(0, dot));
    if (!display) {
        return std::nullopt;
    }
    name.display = *display;
    // Without a dot the screen stays 0, so ":0" equals ":0.0"; ":0." and ":0.1.2" fail in
    // small_number.
    if (dot != std::string_view::npos) {
        const auto screen = small_number(rest.substr(dot + 1));
        if (!screen) {
            return std::nullopt;
        }
        name.screen = *screen;
    }
    return name;
}

bool same_display(std::string_view a, std::string_view b) {
    const auto first = parse_display_name(a);
    const auto second = parse_display_name(b);
    return first && second && *first == *second;
}

std::string own_display_name() {
    const char* variable = std::getenv("DISPLAY");
    return variable != nullptr ? variable : "";
}

}  // namespace quorvane::os
