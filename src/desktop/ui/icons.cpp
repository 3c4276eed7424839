/*
 * Draws small vector icons into an ImGui draw list and builds two kinds of button on ImGui's own.
 * The icon button leaves size, hover and clicks to an ImGui button without visible text, then
 * reads back that button's rectangle and paints the shape on top. The text button wraps one button
 * call in pushed font, colours and border, and pops as many as it pushed. No state is kept here
 * between frames.
 */
#include "desktop/ui/icons.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "desktop/ui/hover_text.h"
#include "desktop/ui/style.h"
#include "os/gui_window.h"

namespace quorvane::ui {
namespace {

constexpr float kStroke = 1.6f;
constexpr float kRounding = 2;
constexpr float kIconButtonSide = 32;
constexpr float kIconInset = 4;

// The point at angle `theta` on the ellipse around `c` with radii `rx` and `ry`.
ImVec2 on_ellipse(ImVec2 c, float rx, float ry, float theta) {
    return ImVec2(c.x + rx * std::cos(theta), c.y + ry * std::sin(theta));
}

}  // namespace

void paint_icon(ImDrawList* painter, ImVec2 min, ImVec2 max, IconKind kind, ImU32 colour) {
    const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
    // Half the icon's side, so the shapes reach `s` each way from the centre. An icon button
    // passes 32 - 2 x 4 = 24, which gives s = 8.16 and side = 16.32.
    const float s = 0.34f * std::min(max.x - min.x, max.y - min.y);
    const float side = 2 * s;
    const ImVec2 q_min(c.x - s, c.y - s);
    const ImVec2 q_max(c.x + s, c.y + s);
    switch (kind) {
        case IconKind::Grid: {
            // Two cells of 0.4 starting at 0 and 0.57 end at 0.97 of the side, with a gap of 0.17
            // between them.
            const float cell = 0.4f * side;
            for (float dy : {0.0f, 0.57f * side}) {
                for (float dx : {0.0f, 0.57f * side}) {
                    const ImVec2 at(q_min.x + dx, q_min.y + dy);
                    painter->AddRectFilled(at, ImVec2(at.x + cell, at.y + cell), colour, kRounding);
                }
            }
            break;
        }
        case IconKind::List:
            for (float row : {0.15f, 0.5f, 0.85f}) {
                const float y = q_min.y + row * side;
                painter->AddCircleFilled(ImVec2(q_min.x, y), 1.5f, colour);
                painter->AddLine(ImVec2(q_min.x + 5, y), ImVec2(q_max.x, y), colour, kStroke);
            }
            break;
        case IconKind::Copy: {
            painter->AddRect(q_min, ImVec2(q_max.x - 4, q_max.y - 4), colour, kRounding, 0,
                             kStroke);
            const ImVec2 front_min(q_min.x + 4, q_min.y + 4);
            // The filled front sheet must come after the back outline and before its own: it
            // covers the back sheet's lines where the two overlap.
            painter->AddRectFilled(front_min, q_max, kWindowFill, kRounding);
            painter->AddRect(front_min, q_max, colour, kRounding, 0, kStroke);
            break;
        }
        case IconKind::Eye: {
            ImVec2 points[33];
            // 33 points at steps of pi/16 make a full turn, so the last point falls on the first.
            for (int k = 0; k <= 32; ++k) {
                points[k] = on_ellipse(c, 0.5f * side, 0.3f * side,
                                       static_cast<float>(k) * std::numbers::pi_v<float> / 16);
            }
            painter->AddPolyline(points, 33, colour, ImDrawFlags_Closed, kStroke);
            painter->AddCircle(c, 0.13f * side, colour, 0, kStroke);
            break;
        }
        case IconKind::Renew: {
            ImVec2 points[25];
            // The arc runs from 0.4 to 0.4 + 5.2 = 5.6 radians, short of the full 6.28, and the
            // gap leaves room for the arrow head. As y grows downwards, it turns clockwise and
            // ends at the upper right.
            for (int k = 0; k <= 24; ++k) {
                points[k] = on_ellipse(c, 0.45f * side, 0.45f * side,
                                       0.4f + static_cast<float>(k) * 5.2f / 24);
            }
            painter->AddPolyline(points, 25, colour, 0, kStroke);
            const ImVec2 end = points[24];
            painter->AddLine(end, ImVec2(end.x - 5, end.y), colour, kStroke);
            painter->AddLine(end, ImVec2(end.x, end.y + 5), colour, kStroke);
            break;
        }
    }
}

bool icon_button(IconKind kind, bool selected, const char* hover) {
    // The buttons share the label "##icon", so the hover text tells their ImGui IDs apart. It must
    // not be null, and must differ between icon buttons in the same ID scope.
    ImGui::PushID(hover);
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_Header));
    }
    const bool clicked = ImGui::Button("##icon", ImVec2(kIconButtonSide, kIconButtonSide));
    if (selected) {
        ImGui::PopStyleColor();
    }
    // These read the last item, so they must follow the button before anything else is submitted.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    paint_icon(ImGui::GetWindowDrawList(), ImVec2(min.x + kIconInset, min.y + kIconInset),
               ImVec2(max.x - kIconInset, max.y - kIconInset), kind, selected ? kAccent : kMuted);
    if (ImGui::IsItemHovered()) {
        hover_text(hover);
    }
    ImGui::PopID();
    return clicked;
}

bool styled_button(const StyledButton& button) {
    ImGui::PushFont(os::gui_font(button.size, button.strong));
    // Counts the colours pushed, 0, 1, 3 or 4, so that the single pop below matches whichever
    // overrides were given.
    int colours = 0;
    if (button.text_colour != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, button.text_colour);
        ++colours;
    }
    if (button.fill != 0) {
        ImGui::PushStyleColor(ImGuiCol_Button, button.fill);
        // Hovered and pressed take the same fill, so a button with its own fill keeps it in those
        // states.
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, button.fill);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, button.fill);
        colours += 3;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, button.outline ? 1.0f : 0.0f);
    ImGui::BeginDisabled(!button.enabled);
    // The text is also the ImGui ID: buttons with equal text in one scope need an ID pushed by the
    // caller.
    const bool clicked = ImGui::Button(button.text.c_str(), button.min_size);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(colours);
    ImGui::PopFont();
    return clicked && button.enabled;
}

}  // namespace quorvane::ui
