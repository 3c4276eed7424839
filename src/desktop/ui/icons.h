// Icons drawn in code as a few vector shapes, and the buttons built on them.
#pragma once

#include <imgui.h>

#include <string>

namespace quorvane::ui {

enum class IconKind { Grid, List, Copy, Eye, Renew };

// Adds the icon's shapes to `painter`, in the square of side 0.68 x the shorter side of the
// rectangle, centred on it.
void paint_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, IconKind kind, ImU32 colour);

// A 32 x 32 button showing the icon (accent while `selected`, else muted) with a hover text;
// true when clicked.
bool icon_button(IconKind kind, bool selected, const char* hover);

// A plain text button: the text in its size, colour and strength; the caller may give it a
// fill, an outline and a size. True when clicked.
struct StyledButton {
    std::string text;
    float size = 14;
    bool strong = false;
    ImU32 text_colour = 0;  // 0: the style's text colour
    ImU32 fill = 0;         // 0: the style's button fills
    bool outline = true;
    ImVec2 min_size{0, 0};
    bool enabled = true;
};
bool styled_button(const StyledButton& button);

}  // namespace quorvane::ui
