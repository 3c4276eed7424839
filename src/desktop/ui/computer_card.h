// One saved computer drawn as a card of the grid or a row of the list: its picture (the last
// session's thumbnail or a wave picture), presence, name, address and buttons. It changes
// nothing itself: the user's choice is left in the action slot. GUI thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <imgui.h>

#include "desktop/config.h"
#include "desktop/ui/card_action.h"
#include "desktop/ui/thumbnail_cache.h"
#include "net/rendezvous/presence.h"

namespace quorvane::ui {

struct CardInputs {
    std::string server_text;
    std::filesystem::path thumbnail_base;
    ThumbnailTextures* textures = nullptr;
    const ThumbnailGui* thumbnail_gui = nullptr;  // none: no thumbnails are shown
    net::rendezvous::PresenceMap presence;
    uint64_t now = 0;
    float width = 0;
    bool list_form = false;
    std::string selected_target;
    bool starting = false;
    CardActionSlot* slot = nullptr;
};

// The card's height for its form and width.
float computer_card_height(bool list_form, float width);

// Draws the card at the cursor, exactly `inputs.width` × its height.
void computer_card(const config::SavedComputer& entry, const CardInputs& inputs);

// Where a card's menu of `menu` size opens so that it stays inside the window's area (which
// ends at `area_max`): `anchor` is where the menu's corner `pivot` (0 or 1 on each axis) goes.
// It opens below the button with the left edges together; when it would stick out on the
// right it ends with the button instead, and when there is no room below it opens above it.
struct MenuPlace {
    ImVec2 anchor;
    ImVec2 pivot;
};
MenuPlace card_menu_place(ImVec2 button_min, ImVec2 button_max, ImVec2 menu, ImVec2 area_max);

// The wave picture for a computer without a thumbnail.
void paint_card_placeholder(ImDrawList* painter, ImVec2 min, ImVec2 max, const std::string& text,
                            bool online);

// The monitor outline drawn in a box (the empty computers tab uses it too).
void paint_monitor_glyph(ImDrawList* painter, ImVec2 min, ImVec2 max, ImU32 colour);

}  // namespace quorvane::ui
