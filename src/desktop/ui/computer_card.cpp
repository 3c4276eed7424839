/*
 * Draws one saved computer as a grid card or a list row and turns the frame's clicks into at most
 * one CardAction. computer_card gathers presence, age and picture, lays an invisible button over
 * the whole card, then paints and submits the star, main and menu buttons on top of it. The
 * helpers work in screen coordinates and hand their clicks back as return values, so the choice is
 * made in one place at the end. That order matters: the card reads its own click right after its
 * button, but whether a smaller button took the pointer is known only after all of them were
 * submitted.
 */
#include "desktop/ui/computer_card.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <imgui_internal.h>

#include "desktop/thumbnails/thumbnail_store.h"
#include "desktop/ui/card_text.h"
#include "desktop/ui/home_panel.h"
#include "os/gui_window.h"

namespace quorvane::ui {

namespace {

// Splits 0xRRGGBB into its bytes and lets IM_COL32 pack them in the order the toolkit wants:
// 0x192430 gives red 25, green 36, blue 48.
constexpr ImU32 hex_colour(uint32_t rgb, int alpha = 255) {
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}

constexpr ImU32 kCardFill = hex_colour(0x192430);
constexpr ImU32 kBorder = hex_colour(0x2E3F4F);
constexpr ImU32 kBorderHovered = hex_colour(0x99ADC3);
constexpr ImU32 kBorderSelected = hex_colour(0x37E1C6);
constexpr ImU32 kBright = hex_colour(0xE8EFF8);
constexpr ImU32 kDim = hex_colour(0x99ADC3);
constexpr ImU32 kStarGold = hex_colour(0xFFCF69);
constexpr ImU32 kOverlay = IM_COL32(0, 0, 0, 160);
constexpr ImU32 kPictureBack = hex_colour(0x0C1118);
constexpr float kLine = 1.6f;

ImVec2 add(ImVec2 a, ImVec2 b) {
    return {a.x + b.x, a.y + b.y};
}

struct Rect {
    ImVec2 min;
    ImVec2 max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

Rect rect_at(ImVec2 origin, float x0, float y0, float x1, float y1) {
    return {{origin.x + x0, origin.y + y0}, {origin.x + x1, origin.y + y1}};
}

// `text` cut so that it fits `width` at `font` and `size`, ending with "…" when cut.
std::string fitted_text(ImFont* font, float size, const std::string& text, float width) {
    auto measure = [&](const std::string& candidate) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, candidate.c_str()).x;
    };
    if (measure(text) <= width) {
        return text;
    }
    std::string cut = text;
    // Drops one character per round and measures again with the "…" attached. When not even one
    // character fits, the loop ends on an empty string and "…" alone is returned, whatever its
    // width.
    while (!cut.empty()) {
        // Step back one whole UTF-8 character.
        size_t end = cut.size() - 1;
        // Continuation bytes have the form 10xxxxxx, so the step back ends on a lead byte. For
        // "Яб" (D0 AF D0 B1) `end` goes from 3 to 2 and the resize leaves "Я"; cutting single
        // bytes would leave broken UTF-8.
        while (end > 0 && (static_cast<uint8_t>(cut[end]) & 0xC0) == 0x80) {
            --end;
        }
        cut.resize(end);
        if (measure(cut + "…") <= width) {
            break;
        }
    }
    return cut + "…";
}

// One line of text in a rectangle, vertically centred, cut with "…"; its hover text is the
// whole text.
void card_caption(ImDrawList* painter, Rect rect, const std::string& text, float size, ImU32 colour,
                  bool strong) {
    ImFont* font = os::gui_font(size, strong);
    const std::string shown = fitted_text(font, size, text, rect.width());
    const float y = rect.min.y + (rect.height() - size) / 2;
    painter->AddText(font, size, {rect.min.x, y}, colour, shown.c_str());
    // The rectangle test is plain geometry and ignores windows lying above, so the window test is
    // needed to keep the hover text from showing through an open menu.
    if (shown != text && ImGui::IsMouseHoveringRect(rect.min, rect.max) &&
        ImGui::IsWindowHovered()) {
        hover_text(text, rect.min, rect.max);
    }
}

void paint_thumbnail(ImDrawList* painter, Rect rect, const os::GuiTexture& picture) {
    painter->AddRectFilled(rect.min, rect.max, kPictureBack);
    // The smaller ratio fits the whole picture in and leaves bars of kPictureBack on the other
    // axis. A 320×180 picture in a 300×177 rectangle gets 0.9375, becomes 300×168.75 and leaves
    // 4.125 above and below.
    const float scale = std::min(rect.width() / static_cast<float>(picture.width()),
                                 rect.height() / static_cast<float>(picture.height()));
    const ImVec2 size{static_cast<float>(picture.width()) * scale,
                      static_cast<float>(picture.height()) * scale};
    const ImVec2 centre = rect.centre();
    const ImVec2 min{centre.x - size.x / 2, centre.y - size.y / 2};
    painter->PushClipRect(rect.min, rect.max, true);
    painter->AddImage(picture.id(), min, add(min, size), {0, 0}, {1, 1});
    painter->PopClipRect();
}

// `anchor` is the left end of the line at mid-height: the dot spans about x - 0.5 to x + 6.5 and
// the text starts at x + 14.
void paint_presence(ImDrawList* painter, ImVec2 anchor, const PresenceLine& line) {
    const ImU32 colour = hex_colour(line.colour);
    painter->AddCircleFilled({anchor.x + 3, anchor.y}, 3.5f, colour);
    constexpr float kSize = 12;
    painter->AddText(os::gui_font(kSize), kSize, {anchor.x + 14, anchor.y - kSize / 2}, colour,
                     line.text.c_str());
}

// The star button; true when clicked.
bool favourite_star(ImDrawList* painter, Rect rect, bool favourite, const std::string& address) {
    ImGui::SetCursorScreenPos(rect.min);
    const bool clicked = ImGui::InvisibleButton("##star", {rect.width(), rect.height()});
    locate_item("star", address);
    if (ImGui::IsItemHovered()) {
        hover_text(favourite ? "Убрать из избранного" : "В избранное");
    }
    const Rect inner{{rect.min.x + 3, rect.min.y + 3}, {rect.max.x - 3, rect.max.y - 3}};
    const ImVec2 c = inner.centre();
    const float s = 0.68f * std::min(inner.width(), inner.height());
    ImVec2 points[10];
    // Ten corners in 36° steps, clockwise from straight up: even ones lie on the outer radius, odd
    // ones on the inner. A 30-point button has a 24-point inner box, so s is 16.32 and the radii
    // are 8.16 and about 3.75.
    for (int k = 0; k < 10; ++k) {
        const float radius = k % 2 == 0 ? s / 2 : 0.23f * s;
        const float angle = static_cast<float>(k) * 36.0f * static_cast<float>(M_PI) / 180.0f;
        points[k] = {c.x + radius * std::sin(angle), c.y - radius * std::cos(angle)};
    }
    painter->AddPolyline(points, 10, favourite ? kStarGold : kBright, ImDrawFlags_Closed, kLine);
    return clicked;
}

// The menu's items; the chosen action, if any.
std::optional<CardAction> computer_card_menu(const std::string& address, bool favourite) {
    std::optional<CardAction> chosen;
    // Each label is also the item's ImGui ID, so no two labels of the menu may be equal.
    const std::pair<const char*, CardAction> items[] = {
        {"Подключиться", CardAction::Connect},
        {"Разбудить", CardAction::Wake},
        {"Настройки пробуждения", CardAction::WakeSettings},
        {favourite ? "Убрать из избранного" : "В избранное", CardAction::ToggleFavourite},
        {"Удалить из недавних", CardAction::RemoveFromRecents},
    };
    for (const auto& [label, action] : items) {
        if (ImGui::Selectable(label)) {
            chosen = action;
        }
        locate_item("menu-item", label);
    }
    // Copying is done on the spot and yields no CardAction, so the caller sees the same result as
    // for a menu in which nothing was chosen.
    if (ImGui::Selectable("Копировать ID")) {
        ImGui::SetClipboardText(copied_id(address).c_str());
    }
    return chosen;
}

// The size the menu will take: its widest item and six lines, in the popup's padding.
ImVec2 card_menu_size(bool favourite) {
    // The popup has to be placed before it is laid out, hence the size is worked out from the
    // style. The labels and the line count must follow computer_card_menu, or the edge test in
    // card_menu_place works with a wrong size. With 13-point lines, spacing 4 and padding 8 the
    // height is 6·13 + 5·4 + 2·8 = 114.
    const ImGuiStyle& style = ImGui::GetStyle();
    float widest = 0;
    for (const char* label : {"Подключиться", "Разбудить", "Настройки пробуждения",
                              favourite ? "Убрать из избранного" : "В избранное",
                              "Удалить из недавних", "Копировать ID"}) {
        widest = std::max(widest, ImGui::CalcTextSize(label).x);
    }
    constexpr float kLines = 6;
    return {widest + 2 * style.WindowPadding.x, kLines * ImGui::GetTextLineHeight() +
                                                    (kLines - 1) * style.ItemSpacing.y +
                                                    2 * style.WindowPadding.y};
}

// The "…" button and its popup; the chosen action, if any.
std::optional<CardAction> menu_button(ImDrawList* painter, Rect rect,
                                      const config::SavedComputer& entry) {
    ImGui::SetCursorScreenPos(rect.min);
    // The visible label is a single blank because the dots are painted over the button below;
    // "##menu" supplies the ID.
    if (ImGui::Button(" ##menu", {rect.width(), rect.height()})) {
        ImGui::OpenPopup("card-menu");
    }
    locate_item("menu", entry.address);
    if (ImGui::IsItemHovered()) {
        hover_text("Действия с компьютером");
    }
    const ImVec2 c = rect.centre();
    for (const float dy : {-5.0f, 0.0f, 5.0f}) {
        painter->AddCircleFilled({c.x, c.y + dy}, 1.6f, kDim);
    }
    std::optional<CardAction> chosen;
    // Cards at the right or bottom edge of the window open their menu inwards: the toolkit
    // leaves a window placed by hand where it is put, even half outside.
    const ImGuiViewport* area = ImGui::GetMainViewport();
    const MenuPlace place =
        card_menu_place(rect.min, rect.max, card_menu_size(entry.favourite),
                        {area->WorkPos.x + area->WorkSize.x, area->WorkPos.y + area->WorkSize.y});
    // Set in each frame, so an open menu follows its button when the list scrolls. When the popup
    // is closed, BeginPopup discards this position and it does not reach the next window.
    ImGui::SetNextWindowPos(place.anchor, ImGuiCond_Always, place.pivot);
    if (ImGui::BeginPopup("card-menu")) {
        chosen = computer_card_menu(entry.address, entry.favourite);
        ImGui::EndPopup();
    }
    return chosen;
}

// The main button: "Разбудить" for an offline computer, otherwise the connect button.
bool main_button(Rect rect, bool offline, bool starting) {
    ImGui::SetCursorScreenPos(rect.min);
    const ImVec2 size{rect.width(), rect.height()};
    if (!offline) {
        return connect_button(size, !starting);
    }
    ImGui::BeginDisabled(starting);
    const bool clicked = ImGui::Button("Разбудить##main", size);
    ImGui::EndDisabled();
    return clicked;
}

}  // namespace

MenuPlace card_menu_place(ImVec2 button_min, ImVec2 button_max, ImVec2 menu, ImVec2 area_max) {
    MenuPlace place{{button_min.x, button_max.y}, {0, 0}};
    // The axes are decided separately. For a button from (900, 600) to (932, 634), a 200×114 menu
    // and an area ending at (1000, 700), 1100 > 1000 makes the menu end at x = 932, and 748 > 700
    // makes it end at y = 600, so it covers 732–932 by 486–600.
    if (button_min.x + menu.x > area_max.x) {
        place.anchor.x = button_max.x;
        place.pivot.x = 1;
    }
    if (button_max.y + menu.y > area_max.y) {
        place.anchor.y = button_min.y;
        place.pivot.y = 1;
    }
    return place;
}

// These heights belong to the fixed offsets in computer_card: in the grid the buttons end at 294
// and leave a margin of 16. The 560 limit must equal the one behind `narrow` there, or a row is
// laid out for the other height.
float computer_card_height(bool list_form, float width) {
    if (!list_form) {
        return 310;
    }
    return width >= 560 ? 92 : 122;
}

void paint_monitor_glyph(ImDrawList* painter, ImVec2 min, ImVec2 max, ImU32 colour) {
    const Rect box{min, max};
    // The glyph lives in a centred square of side s: the screen takes the upper three quarters,
    // the stand the rest, and the foot is s/2 wide. A 34-point box gives s = 23.12.
    const float s = 0.68f * std::min(box.width(), box.height());
    const ImVec2 c = box.centre();
    const ImVec2 square_min{c.x - s / 2, c.y - s / 2};
    const float bottom = square_min.y + s;
    const float half = kLine / 2;
    // The outline lies inside the screen's rectangle.
    painter->AddRect({square_min.x + half, square_min.y + half},
                     {square_min.x + s - half, square_min.y + 0.75f * s - half}, colour, 2.0f, 0,
                     kLine);
    painter->AddLine({c.x, square_min.y + 0.75f * s}, {c.x, bottom}, colour, kLine);
    painter->AddLine({c.x - s / 4, bottom}, {c.x + s / 4, bottom}, colour, kLine);
}

void paint_card_placeholder(ImDrawList* painter, ImVec2 min, ImVec2 max, const std::string& text,
                            bool online) {
    painter->AddRectFilled(min, max, online ? hex_colour(0x091A30) : hex_colour(0x251F24));
    // The waves run past the box: the first band can rise above the top edge and the last reaches
    // below the bottom, so the clip gives the picture its shape.
    painter->PushClipRect(min, max, true);
    // The seed comes from the text, which ties the position of the waves to the computer's
    // address.
    const float phase = static_cast<float>(placeholder_seed(text)) / 35.0f;
    const float width = max.x - min.x;
    const float height = max.y - min.y;
    // Vertices that all sample the font atlas's white pixel show their plain colours, so each
    // strip fades from `upper` to `lower`.
    const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
    constexpr int kColumns = 49;
    // Painted from top to bottom: each band starts 0.078 of the height lower and is 0.35 high, so
    // it covers the lower part of the one before. Reversing the order would hide the later bands'
    // upper edges.
    for (int band = 0; band < 9; ++band) {
        // IM_COL32 does not clamp its parts. The largest one here, 213 + 4·8 = 245 in the last
        // band, still fits a byte; more bands or bigger steps have to stay within 255.
        const ImU32 upper = online ? IM_COL32(37 + 4 * band, 121 + 8 * band, 213 + 4 * band, 255)
                                   : IM_COL32(119 + 10 * band, 73 + 6 * band, 57 + 4 * band, 255);
        const ImU32 lower = online ? IM_COL32(13, 41 + 5 * band, 86 + 9 * band, 255)
                                   : IM_COL32(47 + 4 * band, 32, 34, 255);
        // Room for 48 quads of 6 indices and 49 pairs of vertices. The loops below must write
        // exactly this many.
        painter->PrimReserve((kColumns - 1) * 6, kColumns * 2);
        // Read after PrimReserve, which may restart the numbering when 16-bit indices run out, and
        // before PrimWriteVtx, which advances it.
        const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
        for (int j = 0; j < kColumns; ++j) {
            const float f = static_cast<float>(j) / 48.0f;
            // Height of the band's upper edge as a share of the box: a slope, a sine and the
            // band's offset. With band 0 and phase 0 it goes from 0.08 at the left to about 0.21
            // at the right.
            const float yr = f * 0.32f +
                             std::sin(f * 4.5f + phase + static_cast<float>(band) * 0.16f) * 0.19f +
                             0.08f + static_cast<float>(band) * 0.078f;
            const ImVec2 top{min.x + f * width, min.y + yr * height};
            painter->PrimWriteVtx(top, white, upper);
            painter->PrimWriteVtx({top.x, top.y + 0.35f * height}, white, lower);
        }
        for (int j = 1; j < kColumns; ++j) {
            // Even vertices lie on the upper edge and odd ones below them. With base 0 and j = 1,
            // `at` is 2 and the quad is made of triangles 0, 1, 2 and 2, 1, 3.
            const auto at = static_cast<ImDrawIdx>(base + 2 * j);
            for (const ImDrawIdx index :
                 {static_cast<ImDrawIdx>(at - 2), static_cast<ImDrawIdx>(at - 1), at, at,
                  static_cast<ImDrawIdx>(at - 1), static_cast<ImDrawIdx>(at + 1)}) {
                painter->PrimWriteIdx(index);
            }
        }
    }
    painter->PopClipRect();
}

void computer_card(const config::SavedComputer& entry, const CardInputs& inputs) {
    net::rendezvous::PresenceState state;
    bool known = false;
    if (inputs.presence) {
        // The state is copied out, so what lock() returned is released at the end of this block
        // and is not held while the card is drawn.
        auto states = inputs.presence->lock();
        if (auto found = states->find(entry.address); found != states->end()) {
            state = found->second;
            known = true;
        }
    }
    // Null stands for both cases without a state: no presence map at all, and an address the map
    // does not hold.
    const PresenceLine line = presence_line(known ? &state : nullptr);
    const std::string age = age_text(inputs.now, entry.last_connected);
    const float w = inputs.width;
    const float h = computer_card_height(inputs.list_form, w);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    std::shared_ptr<os::GuiTexture> picture;
    if (inputs.textures != nullptr && inputs.thumbnail_gui != nullptr) {
        const auto path =
            thumbnails::thumbnail_path(inputs.thumbnail_base, inputs.server_text, entry.address);
        // Only a card inside the visible area passes `thumbnail_gui` on; one scrolled out of view
        // asks for what exists already. A null picture from either call leads to the wave picture.
        picture = ImGui::IsRectVisible(o, {o.x + w, o.y + h})
                      ? thumbnail_texture(*inputs.textures, path.string(), *inputs.thumbnail_gui)
                      : thumbnail_made_so_far(*inputs.textures, path.string());
    }
    const bool selected = entry.address == inputs.selected_target;

    // Submitted first and marked as overlappable, otherwise the card would keep the pointer and
    // its smaller buttons would get no clicks. The IDs here are the same for each card, so the
    // caller must have pushed an ID of its own per card.
    ImGui::InvisibleButton("##card", {w, h});
    ImGui::SetItemAllowOverlap();
    // These calls refer to the last submitted item, so they have to come before the star, main and
    // menu buttons replace it.
    const ImGuiID card_id = ImGui::GetItemID();
    const bool card_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    const bool card_double = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(0);
    const bool card_hovered = ImGui::IsItemHovered();
    locate_item("card", entry.address);

    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PushClipRect(o, {o.x + w, o.y + h}, true);
    painter->AddRectFilled(o, {o.x + w, o.y + h}, kCardFill, 10.0f);
    painter->AddRect({o.x + 0.5f, o.y + 0.5f}, {o.x + w - 0.5f, o.y + h - 0.5f},
                     selected       ? kBorderSelected
                     : card_hovered ? kBorderHovered
                                    : kBorder,
                     10.0f, 0, 1.0f);

    bool star = false;
    bool main = false;
    std::optional<CardAction> menu;
    if (!inputs.list_form) {
        const Rect picture_rect = rect_at(o, 1, 1, w - 1, 178);
        if (picture) {
            paint_thumbnail(painter, picture_rect, *picture);
        } else {
            paint_card_placeholder(painter, picture_rect.min, picture_rect.max, entry.address,
                                   line.online);
        }
        // The badge's width is fixed per state rather than measured, so a longer presence text
        // needs new numbers here. It spans y 14 to 41, and its middle, 27.5, is the anchor of the
        // presence line.
        const float badge = line.online ? 151.0f : 111.0f;
        painter->AddRectFilled({o.x + 14, o.y + 14}, {o.x + 14 + badge, o.y + 41}, kOverlay, 14.0f);
        paint_presence(painter, {o.x + 24, o.y + 27.5f}, line);
        const Rect glyph = rect_at(o, 13, 194, 47, 228);
        paint_monitor_glyph(painter, glyph.min, glyph.max, kBright);
        card_caption(painter, rect_at(o, 57, 190, w - 16, 214), entry.name, 17, kBright, true);
        card_caption(painter, rect_at(o, 57, 218, w - 16, 239), entry.address, 14, kDim, false);
        main = main_button(rect_at(o, 16, 256, w - 54, 294), line.offline, inputs.starting);
        locate_item("card button", entry.address);
        menu = menu_button(painter, rect_at(o, w - 46, 258, w - 14, 292), entry);
        const Rect star_rect = rect_at(o, w - 45, 13, w - 15, 43);
        // Over a thumbnail the star gets a dark backing to stay readable; it is painted before the
        // star so that it lies underneath.
        if (picture) {
            painter->AddRectFilled(star_rect.min, star_rect.max, kOverlay, 8.0f);
        }
        star = favourite_star(painter, star_rect, entry.favourite, entry.address);
    } else {
        // A narrow row is 122 high and puts presence and buttons below the picture, with the main
        // button at y 77 to 113. A wide one is 92 high and centres them on the right, with the
        // button at 28 to 64.
        const bool narrow = w < 560;
        const Rect picture_rect = rect_at(o, 16, 16, 74, 74);
        if (picture) {
            paint_thumbnail(painter, picture_rect, *picture);
        } else {
            paint_card_placeholder(painter, picture_rect.min, picture_rect.max, entry.address,
                                   line.online);
            paint_monitor_glyph(painter, {picture_rect.min.x + 11, picture_rect.min.y + 11},
                                {picture_rect.max.x - 11, picture_rect.max.y - 11}, kBright);
        }
        const float right = narrow ? w - 75 : w - 324;
        card_caption(painter, rect_at(o, 88, 16, right, 39), entry.name, 16, kBright, true);
        card_caption(painter, rect_at(o, 88, 43, right, 64), entry.address, 13, kDim, false);
        const ImVec2 anchor =
            narrow ? ImVec2{o.x + 18, o.y + 96} : ImVec2{o.x + w - 295, o.y + h / 2};
        paint_presence(painter, anchor, line);
        const float y = narrow ? h - 45 : h / 2 - 18;
        main = main_button(rect_at(o, w - 184, y, w - 48, y + 36), line.offline, inputs.starting);
        locate_item("card button", entry.address);
        menu = menu_button(painter, rect_at(o, w - 43, y, w - 11, y + 34), entry);
        const float star_x = narrow ? w - 40 : w - 328;
        star = favourite_star(painter, rect_at(o, star_x, 12, star_x + 28, 40), entry.favourite,
                              entry.address);
    }
    painter->PopClipRect();

    // The card senses the clicks that no button of it took: a button drawn over the card takes
    // the pointer from it within the same frame, after the card has seen the click.
    const bool on_card_itself = ImGui::GetHoveredID() == card_id;
    std::optional<CardAction> action;
    // A double click on the card does the same as the main button, so both take their action from
    // here.
    const CardAction open_action = line.offline ? CardAction::Wake : CardAction::Connect;
    if (star) {
        action = CardAction::ToggleFavourite;
    } else if (menu) {
        action = menu;
    } else if (main) {
        action = open_action;
    } else if (card_double && on_card_itself) {
        // The second press of a double click also counts as a click, so this test must precede the
        // single one. While a start is under way the double click only selects, in step with the
        // disabled main button.
        action = inputs.starting ? CardAction::Select : open_action;
    } else if (card_clicked && on_card_itself) {
        action = CardAction::Select;
    }
    // Without a choice the slot is left as it was, and without a slot the choice is dropped.
    if (action && inputs.slot != nullptr) {
        *inputs.slot = CardChoice{entry.address, *action};
    }
    // The card's hover text only while no button of the card is under the pointer.
    if (card_hovered && on_card_itself) {
        std::string hover = entry.name + "\n" + entry.address + "\nПоследнее подключение: " + age;
        if (picture) {
            hover += "\nПоследний снимок сеанса";
        }
        hover_text_at_pointer(hover);
    }
    // The buttons moved the cursor, so it is put back to the card's left edge, exactly one card
    // height down; any gap between cards is up to the caller.
    ImGui::SetCursorScreenPos({o.x, o.y + h});
}

}  // namespace quorvane::ui
