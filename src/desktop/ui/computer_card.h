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

// The wave picture for a computer without a thumbnail.
void paint_card_placeholder(ImDrawList* painter, ImVec2 min, ImVec2 max, const std::string& text,
                            bool online);

// The monitor outline drawn in a box (the empty computers tab uses it too).
void paint_monitor_glyph(ImDrawList* painter, ImVec2 min, ImVec2 max, ImU32 colour);

}  // namespace quorvane::ui
