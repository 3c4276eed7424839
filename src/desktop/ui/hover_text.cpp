#include "desktop/ui/hover_text.h"

#include <algorithm>

#include "desktop/ui/item_locator.h"

namespace quorvane::ui {
namespace {

// Between the hover and the window's edges, and between it and what it explains.
constexpr float kMargin = 4;
// The pointer's arrow, which a hover below the pointer leaves free.
constexpr float kPointerWidth = 16;
constexpr float kPointerHeight = 24;

}  // namespace

void hover_text(std::string_view text) {
    hover_text(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void hover_text_at_pointer(std::string_view text) {
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    hover_text(text, pointer, {pointer.x + kPointerWidth, pointer.y + kPointerHeight});
}

void hover_text(std::string_view text, ImVec2 avoid_min, ImVec2 avoid_max) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 area_min{viewport->WorkPos.x + kMargin, viewport->WorkPos.y + kMargin};
    const ImVec2 area_max{viewport->WorkPos.x + viewport->WorkSize.x - kMargin,
                          viewport->WorkPos.y + viewport->WorkSize.y - kMargin};
    // The hover's own frame around the text: its padding and border on both sides.
    const ImVec2 frame{2 * (style.WindowPadding.x + style.PopupBorderSize),
                       2 * (style.WindowPadding.y + style.PopupBorderSize)};
    const float wrap = std::max(area_max.x - area_min.x - frame.x, ImGui::GetFontSize());
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end, false, wrap);
    const ImVec2 size{text_size.x + frame.x, text_size.y + frame.y};

    const float x = std::clamp(avoid_min.x, area_min.x, std::max(area_max.x - size.x, area_min.x));
    float y = avoid_max.y + kMargin;
    if (y + size.y > area_max.y) {
        y = avoid_min.y - kMargin - size.y;
    }
    if (y < area_min.y) {
        // No room above or below: inside the window, over what it explains.
        y = std::clamp(avoid_max.y + kMargin, area_min.y,
                       std::max(area_max.y - size.y, area_min.y));
    }
    ImGui::SetNextWindowPos({x, y});
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(begin, end);
    ImGui::PopTextWrapPos();
    locate_item("hover-text");
    locate_area("hover", ImGui::GetWindowPos(),
                {ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                 ImGui::GetWindowPos().y + ImGui::GetWindowSize().y});
    ImGui::EndTooltip();
}

}  // namespace quorvane::ui
