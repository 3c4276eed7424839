/*
 * Lays out and draws the viewer's widgets in ImGui's immediate mode: a menu bar that wraps, a
 * pop-up menu, a strip of text cells and a modal question. Nothing is stored here between frames;
 * what must last sits in ImGui's own popup state and in the state objects the caller passes in.
 * The bar's height, its item rectangles and its drawing come from one layout function, so they
 * agree for the same menu, width and font. User choices leave as events appended to the caller's
 * list, or as a returned button index.
 */
#include "os/glfw/window_imgui_ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <filesystem>

#include "os/glfw/window_gui_fonts.h"

namespace quorvane::os {
namespace {

// ImGui hashes these ids together with the ids pushed around them. All bar items share the second
// one; the index pushed per item in `draw_menu_bar` makes it a separate popup for each.
constexpr const char* kPopupId = "##popup_menu";
constexpr const char* kBarPopupId = "##menu_bar_popup";
// Room on each side of a menu bar item's text, at 96 dpi per 15 pixels of font.
constexpr float kItemPadding = 7.0f;

ImU32 colour_of(uint32_t rgb) {
    // The input is 0xRRGGBB: 0x336699 gives red 0x33, green 0x66 and blue 0x99, with alpha always
    // full.
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF);
}

// ImGui tells items apart by their label: "##" and the command id keep equal texts apart.
std::string label_of(const std::string& text, uint32_t id) {
    // ImGui displays only what stands before "##" but hashes the whole label: "Open" with id 12
    // becomes "Open##12" and shows as "Open".
    return text + "##" + std::to_string(id);
}

// Where each item of the menu bar goes: left to right, a new row when the next one does not
// fit; an item wider than the window gets a row of its own.
struct MenuBarLayout {
    std::vector<ImRect> items;
    float height = 0;
};

// Measures with the atlas's first font and not ImGui's current one, so it needs a current context
// but no frame in progress. The result has one rectangle per menu entry, in the same order, which
// `draw_menu_bar` relies on when it indexes both.
MenuBarLayout layout_menu_bar(const std::vector<MenuItem>& menu, float width) {
    MenuBarLayout layout;
    if (menu.empty()) {
        return layout;
    }
    ImFont* font = ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
    float font_size = font != nullptr ? font->FontSize : 13.0f;
    // With a 15 pixel font and a vertical frame padding of 3 a row is 21 pixels high. Rounding up
    // keeps row edges on whole pixels.
    float row_height = std::ceil(font_size + ImGui::GetStyle().FramePadding.y * 2);
    float padding = std::round(kItemPadding * font_size / 15.0f);
    float x = 0;
    float y = 0;
    for (const MenuItem& item : menu) {
        // What follows a tab is the shortcut, which the bar leaves out. Without a tab `find` gives
        // npos and the whole text stays.
        std::string text = item.text.substr(0, item.text.find('\t'));
        float text_width =
            font != nullptr ? font->CalcTextSizeA(font_size, FLT_MAX, 0, text.c_str()).x : 0;
        // A separator takes no room but still gets a rectangle, so that later indexes do not
        // shift.
        float item_width =
            item.kind == MenuItem::Kind::Separator ? 0 : std::ceil(text_width + 2 * padding);
        // In a window 200 wide, items of 90 start at 0 and 90; the third would end at 270, so it
        // starts the next row. The test for x > 0 keeps an item wider than the window from leaving
        // an empty row before it.
        if (x > 0 && x + item_width > width) {
            x = 0;
            y += row_height;
        }
        layout.items.emplace_back(x, y, x + item_width, y + row_height);
        x += item_width;
    }
    layout.height = y + row_height;
    return layout;
}

// Draws one menu level and calls itself for each open submenu. Commands from every depth land in
// the same `out`, which lets `draw_popup_menu` notice a choice by the list's growth.
void draw_items(const std::vector<MenuItem>& items, std::vector<WindowEvent>& out) {
    for (size_t index = 0; index < items.size(); ++index) {
        const MenuItem& item = items[index];
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                ImGui::Separator();
                break;
            case MenuItem::Kind::Popup:
                // Submenus are numbered by position from 0x10000, so the one at index 2 gets
                // "##65538". This keeps them apart from commands with the same text and an id
                // below that range.
                if (ImGui::BeginMenu(
                        label_of(item.text, 0x10000 + static_cast<uint32_t>(index)).c_str())) {
                    draw_items(item.items, out);
                    ImGui::EndMenu();
                }
                break;
            case MenuItem::Kind::Command: {
                size_t tab = item.text.find('\t');
                std::string label = label_of(item.text.substr(0, tab), item.id);
                // "Save\tCtrl+S" gives the label "Save" and the shortcut "Ctrl+S". ImGui only
                // displays the shortcut; it does not react to those keys.
                std::string shortcut = tab == std::string::npos ? "" : item.text.substr(tab + 1);
                // The check mark is passed by value, so a click does not toggle it here; it
                // changes when the caller supplies a menu with another `checked`.
                if (ImGui::MenuItem(label.c_str(), shortcut.empty() ? nullptr : shortcut.c_str(),
                                    item.checked)) {
                    out.push_back(window_event::MenuCommand{item.id});
                }
                break;
            }
        }
    }
}

// Text centred in [left, right) of one line, cut with an ellipsis when it does not fit.
void draw_cell(ImDrawList* list, float left, float right, float top, float bottom,
               const std::string& text, ImU32 colour) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    ImVec2 size = ImGui::CalcTextSize(begin, end);
    float y = top + (bottom - top - size.y) / 2;
    list->PushClipRect(ImVec2(left, top), ImVec2(right, bottom), true);
    // `RenderTextEllipsis` has no colour parameter and draws in the style's text colour, so the
    // colour is pushed for that branch.
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    if (size.x <= right - left) {
        // Half of the spare room goes to the left: text 60 wide in a cell from 100 to 200 starts
        // at 120.
        list->AddText(ImVec2(left + (right - left - size.x) / 2, y), colour, begin, end);
    } else {
        ImGui::RenderTextEllipsis(list, ImVec2(left, y), ImVec2(right, y + size.y), right, right,
                                  begin, end, &size);
    }
    ImGui::PopStyleColor();
    list->PopClipRect();
}

}  // namespace

Status load_window_font(float pixels) {
    return add_gui_fonts(*ImGui::GetIO().Fonts, GuiFonts{{pixels}, {pixels}, {}, {}}, 1.0f);
}

// Pass the width that `draw_menu_bar` will find in `DisplaySize.x`; with another width the rows
// may wrap differently and the height no longer fits the bar.
float menu_bar_height(const std::vector<MenuItem>& menu, float width) {
    MenuBarLayout layout = layout_menu_bar(menu, width);
    return layout.height;
}

std::vector<WindowRect> menu_bar_item_rects(const std::vector<MenuItem>& menu, float width) {
    std::vector<WindowRect> rects;
    for (const ImRect& item : layout_menu_bar(menu, width).items) {
        // The layout rounds widths and row heights up to whole pixels, so these casts cut nothing
        // off. Separators appear as rectangles of zero width.
        rects.push_back({static_cast<int32_t>(item.Min.x), static_cast<int32_t>(item.Min.y),
                         static_cast<uint32_t>(item.GetWidth()),
                         static_cast<uint32_t>(item.GetHeight())});
    }
    return rects;
}

void draw_menu_bar(const std::vector<MenuItem>& menu, std::vector<WindowEvent>& out) {
    if (menu.empty()) {
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    MenuBarLayout layout = layout_menu_bar(menu, io.DisplaySize.x);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, layout.height));
    // The bar's own look; its pop-ups keep the usual one. No minimum size: a window is at
    // least 32 pixels high otherwise, and a taller bar would hide the top of the picture.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_MenuBarBg));
    constexpr ImGuiWindowFlags kFlags =
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus |
        ImGuiWindowFlags_NoNav;
    bool shown = ImGui::Begin("##menu_bar", nullptr, kFlags);
    // `Begin` has already applied these values to the bar. They are popped before the items so
    // that popups begun below get the normal style; the 4 must match the pushes above.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(4);
    if (shown) {
        for (size_t index = 0; index < menu.size(); ++index) {
            const MenuItem& item = menu[index];
            const ImRect& rect = layout.items[index];
            // Opening, querying and drawing an item's popup must all happen under this id, or they
            // would refer to different popups. Each way out of the loop body has to pop it, the
            // separator's `continue` included.
            ImGui::PushID(static_cast<int>(index));
            ImGui::SetCursorScreenPos(rect.Min);
            std::string text = item.text.substr(0, item.text.find('\t'));
            bool open = item.kind == MenuItem::Kind::Popup && ImGui::IsPopupOpen(kBarPopupId);
            if (item.kind == MenuItem::Kind::Separator) {
                ImGui::PopID();
                continue;
            }
            ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
            bool pressed = ImGui::Selectable(text.c_str(), item.checked || open, 0, rect.GetSize());
            ImGui::PopStyleVar();
            if (pressed) {
                if (item.kind == MenuItem::Kind::Command) {
                    out.push_back(window_event::MenuCommand{item.id});
                } else {
                    ImGui::OpenPopup(kBarPopupId);
                }
            }
            if (item.kind == MenuItem::Kind::Popup) {
                // The popup hangs from the lower left corner of its item. The position applies to
                // the next window begun, so it is set right before `BeginPopup`.
                ImGui::SetNextWindowPos(ImVec2(rect.Min.x, rect.Max.y));
                if (ImGui::BeginPopup(kBarPopupId)) {
                    draw_items(item.items, out);
                    ImGui::EndPopup();
                }
            }
            ImGui::PopID();
        }
    }
    // ImGui wants `End` after every `Begin`, even one that returned false; `EndPopup` is called
    // only when `BeginPopup` returned true.
    ImGui::End();
}

bool draw_popup_menu(PopupMenuState& popup, std::vector<WindowEvent>& out) {
    // Opening in every frame would bring the menu back after the user dismissed it. The flag is
    // not cleared here, so showing a menu again takes a fresh state.
    if (!popup.opened) {
        ImGui::OpenPopup(kPopupId);
        popup.opened = true;
    }
    ImGui::SetNextWindowPos(ImVec2(static_cast<float>(popup.at.x), static_cast<float>(popup.at.y)),
                            ImGuiCond_Appearing);
    if (!ImGui::BeginPopup(kPopupId)) {
        return false;
    }
    size_t before = out.size();
    draw_items(popup.menu, out);
    // Growth of the list means a command was chosen. This call still returns true, and the next
    // one finds the popup closed and returns false.
    if (out.size() != before) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    return true;
}

void draw_bar(const BarView& bar, std::vector<WindowEvent>& out) {
    ImVec2 position(static_cast<float>(bar.rect.left), static_cast<float>(bar.rect.top));
    ImVec2 size(static_cast<float>(bar.rect.width), static_cast<float>(bar.rect.height));
    ImGui::SetNextWindowPos(position);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colour_of(bar.background_rgb));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings |
                                        ImGuiWindowFlags_NoFocusOnAppearing |
                                        ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoScrollWithMouse;
    if (ImGui::Begin("##fullscreen_bar", nullptr, kFlags)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        for (const BarView::Cell& cell : bar.cells) {
            // Cell edges count from the strip's left edge, so the strip's position is added to get
            // the screen coordinates the draw list expects.
            draw_cell(list, position.x + static_cast<float>(cell.left),
                      position.x + static_cast<float>(cell.right), position.y, position.y + size.y,
                      cell.text, colour_of(bar.text_rgb));
        }
        if (ImGui::IsWindowHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
            // The click is reported relative to the strip: with the strip at 300 and the pointer
            // at 420 it is 120. The width goes along so the receiver can relate the two.
            out.push_back(window_event::BarClicked{
                static_cast<int32_t>(ImGui::GetIO().MousePos.x - position.x), bar.rect.width});
        }
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

std::optional<size_t> draw_modal(ModalState& modal) {
    // The caption is both the visible title and part of the popup's id, so it must not change
    // while the question is open.
    std::string id = modal.caption + "##modal";
    if (!modal.opened) {
        ImGui::OpenPopup(id.c_str());
        modal.opened = true;
    }
    ImGuiIO& io = ImGui::GetIO();
    // Centred in every frame, with the pivot at the window's middle, because the window sizes
    // itself to its content.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    std::optional<size_t> answer;
    if (ImGui::BeginPopupModal(id.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        // Text wraps at 30 times the font size, 450 pixels for a 15 pixel font. Without a limit
        // the self-sizing window would grow as wide as the longest line.
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
        ImGui::TextUnformatted(modal.text.c_str());
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
        for (size_t index = 0; index < modal.buttons.size(); ++index) {
            if (index > 0) {
                ImGui::SameLine();
            }
            if (ImGui::Button(modal.buttons[index].c_str(), ImVec2(ImGui::GetFontSize() * 6, 0))) {
                // The index is returned only in the frame of the click; the other frames give no
                // value, so the caller must act on it at once.
                answer = index;
                ImGui::CloseCurrentPopup();
            }
        }
        ImGui::EndPopup();
    }
    return answer;
}

bool any_popup_open() {
    // With this flag ImGui ignores the id and looks at popups of every level.
    return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup);
}

bool widgets_settling() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        // ImGui keeps windows from earlier frames in this list; only those submitted in the
        // current frame matter.
        if (!window->Active) {
            continue;
        }
        // A child scrolled out of sight is marked hidden in every frame it stays there: it is
        // not settling, and counting it would draw without end.
        const bool out_of_sight =
            (window->Flags & ImGuiWindowFlags_ChildWindow) != 0 &&
            (window->OuterRectClipped.Min.x >= window->OuterRectClipped.Max.x ||
             window->OuterRectClipped.Min.y >= window->OuterRectClipped.Max.y);
        // The first counter covers windows hidden while ImGui still measures their content, so it
        // counts for every active window. The second is also set for clipped children, hence the
        // exception.
        if (window->HiddenFramesCannotSkipItems > 0 ||
            (window->HiddenFramesCanSkipItems > 0 && !out_of_sight)) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane::os
