// The main window's colours and text sizes, shared by its panels.
#pragma once

#include <imgui.h>

#include <string>

#include "os/gui_window.h"

namespace quorvane::ui {

constexpr ImU32 rgb(int red, int green, int blue) {
    return IM_COL32(red, green, blue, 255);
}

inline constexpr ImU32 kAccent = rgb(55, 225, 198);
inline constexpr ImU32 kMuted = rgb(153, 173, 195);
inline constexpr ImU32 kText = rgb(232, 239, 248);
inline constexpr ImU32 kWindowFill = rgb(20, 29, 39);
inline constexpr ImU32 kPanelFill = rgb(14, 21, 29);
inline constexpr ImU32 kFaintFill = rgb(25, 36, 48);
inline constexpr ImU32 kOutline = rgb(46, 63, 79);
inline constexpr ImU32 kErrorRed = rgb(230, 90, 80);
inline constexpr ImU32 kInfoGreen = rgb(90, 200, 120);
inline constexpr ImU32 kLightRed = rgb(255, 128, 128);

// Text sizes in points.
inline constexpr float kBodySize = 14;
inline constexpr float kSmallSize = 12;
// The minimum height of interactive widgets, and the starting height of a row.
inline constexpr float kMinWidgetHeight = 32;

// Every face and size the panels draw text in, and no other: the window bakes each of them
// before its first frame. The body size comes first (the default font).
os::GuiFonts main_window_fonts();

// A label in the proportional font at `size`, in `colour` (0: the style's text colour),
// wrapped at the room left when `wrap`.
void text_in(const char* text, float size, bool strong = false, ImU32 colour = 0,
             bool wrap = false);
// Leaves exactly `points` between the last item and the next one, in place of the style's
// item spacing.
void gap_after_item(float points);
// A button that switches something on and off: framed in both states, and while on filled
// and outlined like the selected tab; true when clicked.
bool toggle_button(const char* label, bool on, ImVec2 size = {0, 0});
// A dimmed label in the body size, wrapped.
void weak_text(const char* text);
// A small turning arc, one text line high; asks `context` for the next frame while shown.
void spinner(os::GuiContext* context);
// The password split after its first half (in bytes) and joined with one blank.
std::string split_password(const std::string& password);

}  // namespace quorvane::ui
