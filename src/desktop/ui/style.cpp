#include "desktop/ui/style.h"

#include "os/gui_window.h"

namespace quorvane::ui {

void text_in(const char* text, float size, bool strong, ImU32 colour) {
    ImGui::PushFont(os::gui_font(size, strong));
    if (colour != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
    }
    ImGui::TextUnformatted(text);
    if (colour != 0) {
        ImGui::PopStyleColor();
    }
    ImGui::PopFont();
}

}  // namespace quorvane::ui
