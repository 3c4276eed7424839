/*
 * Wraps ImGui calls into small drawing helpers that the panels call inside a frame, plus the font
 * list for the window and a password splitter. The helpers keep no state of their own: a style,
 * font or wrap position pushed in one is popped before it returns. Their effect on layout comes
 * from the cursor that ImGui moves after an item, which gap_after_item then corrects.
 */
#include "desktop/ui/style.h"

#include <chrono>

#include "os/gui_window.h"

namespace quorvane::ui {
namespace {
constexpr std::chrono::milliseconds kSpinnerFrame{50};
}  // namespace

void text_in(const char* text, float size, bool strong, ImU32 colour, bool wrap) {
    ImGui::PushFont(os::gui_font(size, strong));
    if (colour != 0) {
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
    }
    if (wrap) {
        ImGui::PushTextWrapPos(0.0f);
    }
    ImGui::TextUnformatted(text);
    if (wrap) {
        ImGui::PopTextWrapPos();
    }
    if (colour != 0) {
        ImGui::PopStyleColor();
    }
    ImGui::PopFont();
}

// ImGui has already moved the cursor down by ItemSpacing.y, so that amount is taken back first.
// With a spacing of 8 and `points` 10 the cursor moves 2 further down.
void gap_after_item(float points) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + points);
}

bool toggle_button(const char* label, bool on, ImVec2 size) {
    if (on) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_Header));
        ImGui::PushStyleColor(ImGuiCol_Border, kAccent);
    }
    const bool clicked = ImGui::Button(label, size);
    if (on) {
        // Must equal the number of colours pushed above.
        ImGui::PopStyleColor(2);
    }
    return clicked;
}

void weak_text(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void spinner(os::GuiContext* context) {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 top_left = ImGui::GetCursorScreenPos();
    // Reserves the square in the layout; painting through the draw list does not move the cursor.
    ImGui::Dummy(ImVec2(size, size));
    const ImVec2 centre(top_left.x + size / 2, top_left.y + size / 2);
    // The angle grows by 6 radians a second, roughly one turn a second, and the arc spans 4 of the
    // circle's 6.28 radians.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PathArcTo(centre, size * 0.4f, start, start + 4.0f, 16);
    painter->PathStroke(kAccent, 0, 2.0f);
    // It turns only while frames come.
    if (context != nullptr) {
        context->request_repaint_after(kSpinnerFrame);
    }
}

os::GuiFonts main_window_fonts() {
    os::GuiFonts fonts;
    // Captions, the status bar and presence 12; list addresses 13; "получаю…" 18; the empty
    // list's title 19.
    fonts.regular = {kBodySize, kSmallSize, 13, 18, 19};
    // Buttons and names 14, headings 15, 16 and 17, this computer's name 20, the ID 23, titles
    // 25.
    fonts.strong = {kBodySize, 15, 16, 17, 20, 23, 25};
    // The viewers' addresses 14, the one-time password 22; the host grid's ID and password.
    fonts.mono = {kBodySize, 22};
    fonts.strong_mono = {22};
    return fonts;
}

// An odd length puts the extra byte in the second half: "12345" gives "12 345".
std::string split_password(const std::string& password) {
    const size_t half = password.size() / 2;
    return password.substr(0, half) + " " + password.substr(half);
}

}  // namespace quorvane::ui
