// X display names ("[host]:display[.screen]") as processes give them in $DISPLAY: whether two
// name the same display, so that input meant for one is never carried out on another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::os {

struct DisplayName {
    // Empty for the local machine's own sockets ("" and "unix" alike).
    std::string host;
    unsigned display = 0;
    unsigned screen = 0;
    bool operator==(const DisplayName&) const = default;
};

// None when `text` is not a display name (empty, no number, anything after the screen).
std::optional<DisplayName> parse_display_name(std::string_view text);

// True only when both are display names and name the same display and screen: a name that
// does not read as one is taken for another display.
bool same_display(std::string_view a, std::string_view b);

// This process's display ($DISPLAY), empty without one.
std::string own_display_name();

}  // namespace quorvane::os
