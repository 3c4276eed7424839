// The main window's colours and text sizes, shared by its panels.
#pragma once

#include <imgui.h>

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

// Text sizes in points.
inline constexpr float kBodySize = 14;
inline constexpr float kSmallSize = 12;

// Every size the panels draw text in; the window loads the font at each of them.
inline constexpr float kFontSizes[] = {14, 11, 12, 13, 15, 16, 17, 18, 20, 22, 23, 25};
inline constexpr float kMonoFontSizes[] = {14, 22};

// A label in the proportional font at `size`, in `colour` (0: the style's text colour).
void text_in(const char* text, float size, bool strong = false, ImU32 colour = 0);

}  // namespace quorvane::ui
