// The hosting status lines of the home panel and the host panel, chosen from the host's
// HostDisplayStatus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <imgui.h>

#include "common/clock.h"
#include "desktop/host/host_state.h"

namespace quorvane::ui {

struct HostingLine {
    std::string text;
    enum class Look { Red, Accent, Green, Weak } look = Look::Weak;
    std::string hover;  // empty: none
    bool spinner = false;
    // A second weak line under the first.
    std::string second;
};

// The home panel's line: the error, a session, or the registration state.
HostingLine home_hosting_line(const host::HostDisplayStatus& status);
// The host panel's line: the same order, in the host panel's words.
HostingLine host_panel_line(const host::HostDisplayStatus& status);

// Whole seconds since the last wrong password while that is less than 600 (0 when its instant
// lies in the future); nothing otherwise.
std::optional<uint64_t> recent_wrong_password(const host::HostDisplayStatus& status,
                                              MonotonicInstant now);

// Both panels show this PC's ID in the tray tooltip once it is known.
void show_id_in_tray_tooltip(uint64_t id);

// Draws the line in its look, with its hover text.
void coloured_line(const HostingLine& line);

}  // namespace quorvane::ui
