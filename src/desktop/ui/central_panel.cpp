// The central panel: the update box, then the settings tab or the computers tab with its
// header, search row, grid of cards and the card action of the frame. Everything here runs on
// the GUI thread; the settings' lock is held only to copy the computers and for one change.
#include "desktop/ui/central_panel.h"
#include "desktop/ui/item_locator.h"

#include <chrono>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/log.h"
#include "desktop/ui/computer_card.h"
#include "desktop/ui/computer_list.h"
#include "desktop/ui/icons.h"
#include "desktop/ui/main_app.h"
#include "desktop/ui/session_launch.h"
#include "desktop/ui/settings_tab.h"
#include "desktop/ui/style.h"
#include "desktop/ui/update_panel.h"
#include "desktop/ui/wake_panel_state.h"
#include "net/rendezvous/presence_targets.h"

namespace quorvane::ui {

namespace {

constexpr std::string_view kLogTarget = "quorvane::ui";
constexpr ImU32 kEmptyStateColour = IM_COL32(0x99, 0xAD, 0xC3, 255);
constexpr float kRowGap = 6;
// The settings tab's scroll area is never lower than this.
constexpr float kLeastSettingsHeight = 200;

void save_or_warn(const config::Config& settings) {
    if (auto saved = config::save_config(settings); !saved) {
        log_warn(kLogTarget, "{}", saved.error().full());
    }
}

// The two view buttons at the right edge; a change is saved at once.
void view_switch(MainApp& app) {
    const bool before = app.list_view;
    const float right = ImGui::GetWindowContentRegionMax().x;
    const float y = ImGui::GetCursorPosY();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    ImGui::SetCursorPos({right - 32, y});
    if (icon_button(IconKind::List, app.list_view, "Список")) {
        app.list_view = true;
    }
    ImGui::SameLine();
    ImGui::SetCursorPos({right - 64 - gap, y});
    if (icon_button(IconKind::Grid, !app.list_view, "Карточки")) {
        app.list_view = false;
    }
    if (app.list_view != before && app.config) {
        auto settings = app.config->lock();
        settings->devices_view = app.list_view;
        save_or_warn(*settings);
    }
}

void computers_header(MainApp& app) {
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + 1);
    text_in("Мои компьютеры", 25, true);
    ImGui::SetCursorPosY(y);
    view_switch(app);
}

void search_box(MainApp& app) {
    const float available = ImGui::GetContentRegionAvail().x;
    ImGui::PushFont(os::gui_font(kBodySize));
    const float font = ImGui::GetFontSize();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, {10, std::max(0.0f, (36 - font) / 2)});
    ImGui::SetNextItemWidth(search_field_width(available));
    ImGui::InputTextWithHint("##search", "Поиск по имени или ID…", &app.search_text);
    locate_item("search");
    ImGui::SameLine();
    // With the field's padding, so that both stand on one line exactly 36 high.
    const float label = ImGui::CalcTextSize("Избранное").x;
    if (toggle_button("Избранное", app.favourites_only, {label + 24, 36})) {
        app.favourites_only = !app.favourites_only;
    }
    locate_item("favourites");
    ImGui::PopStyleVar();
    ImGui::PopFont();
}

void centred_text(const char* text, float size, ImU32 colour) {
    ImFont* font = os::gui_font(size);
    const float width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text).x;
    const float available = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (available - width) / 2));
    text_in(text, size, false, colour);
}

void empty_state(bool nothing_saved) {
    ImGui::Dummy({0, 55});
    const float available = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 min{at.x + (available - 64) / 2, at.y};
    paint_monitor_glyph(ImGui::GetWindowDrawList(), min, {min.x + 64, min.y + 64},
                        kEmptyStateColour);
    ImGui::Dummy({available, 64});
    centred_text(nothing_saved ? "Здесь будут ваши компьютеры" : "Компьютеры не найдены", 19, 0);
    centred_text(nothing_saved ? "Подключитесь по ID слева — компьютер появится здесь."
                               : "Измените поиск или отключите фильтр избранного.",
                 kBodySize, kEmptyStateColour);
}

uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

void computer_grid(const std::vector<config::SavedComputer>& visible, CardInputs inputs,
                   bool list_view) {
    const GridLayout layout = computer_grid_layout(ImGui::GetContentRegionAvail().x, list_view);
    inputs.width = layout.column_width;
    const float height = computer_card_height(list_view, layout.column_width);
    for (size_t row = 0; row < visible.size(); row += layout.columns) {
        const size_t end = std::min(visible.size(), row + layout.columns);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {kGridGap, ImGui::GetStyle().ItemSpacing.y});
        for (size_t at = row; at < end; ++at) {
            if (at != row) {
                ImGui::SameLine();
            }
            // Each card keeps its GUI state by its address when the list is filtered or
            // reordered.
            ImGui::PushID(visible[at].address.c_str());
            ImGui::BeginChild("card", {layout.column_width, height}, false,
                              ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                  ImGuiWindowFlags_NoBackground);
            computer_card(visible[at], inputs);
            ImGui::EndChild();
            ImGui::PopID();
        }
        ImGui::PopStyleVar();
        gap_after_item(kRowGap);
    }
    // The space after the last row belongs to the scrolled content too.
    ImGui::Dummy({0, 0});
}

void apply_card_action(MainApp& app, const CardChoice& choice, bool starting) {
    switch (choice.action) {
        case CardAction::ToggleFavourite: {
            auto settings = app.config->lock();
            toggle_favourite(*settings, choice.address);
            save_or_warn(*settings);
            return;
        }
        case CardAction::RemoveFromRecents: {
            {
                auto settings = app.config->lock();
                if (remove_from_recents(*settings, choice.address)) {
                    if (auto saved = config::save_config(*settings); !saved) {
                        log_warn(kLogTarget, "{}", saved.error().full());
                        return;  // the thumbnail is kept with the computer
                    }
                }
            }
            // The card drawn in this frame may still show the picture: it is released with
            // the next removal, long after this frame is on the screen.
            static std::shared_ptr<os::GuiTexture> released;
            released =
                remove_thumbnail(app.textures, app.thumbnail_base, app.server_text, choice.address);
            return;
        }
        default:
            break;
    }
    app.target_text = choice.address;
    {
        auto settings = app.config->lock();
        app.password_text =
            config::load_credential(*settings, app.server_text, app.target_text).value_or("");
    }
    switch (choice.action) {
        case CardAction::Connect:
            if (starting) {
                return;
            }
            if (!app.password_text.empty()) {
                launch_session(app);
            } else {
                app.focus_password = true;
            }
            return;
        case CardAction::Wake:
            start_wake(app.wake, presence_repaint_notifier_ref(app.gui_context), app.server_text,
                       app.target_text);
            return;
        case CardAction::WakeSettings:
            app.wake.settings_open = true;
            return;
        default:
            return;
    }
}

void computers_tab(MainApp& app) {
    computers_header(app);
    gap_after_item(8);
    search_box(app);
    gap_after_item(12);

    std::vector<config::SavedComputer> devices;
    if (app.config) {
        devices = app.config->lock()->devices;
    }
    const std::vector<config::SavedComputer> ordered = ordered_computers(devices);
    if (app.presence_link) {
        std::vector<std::string> addresses;
        addresses.reserve(ordered.size());
        for (const auto& entry : ordered) {
            addresses.push_back(entry.address);
        }
        net::rendezvous::set_presence_targets(*app.presence_link, app.presence, app.server_text,
                                              std::move(addresses));
    }
    const SearchQuery query = make_search_query(app.search_text);
    std::vector<config::SavedComputer> visible;
    for (const auto& entry : ordered) {
        if (computer_filter(app.favourites_only, query, entry)) {
            visible.push_back(entry);
        }
    }
    if (visible.empty()) {
        empty_state(ordered.empty());
        return;
    }

    const bool starting = is_starting(*app.session->lock());
    CardActionSlot slot;
    std::optional<ThumbnailGui> thumbnail_gui;
    if (auto context = app.gui_context->get()) {
        thumbnail_gui = window_thumbnail_gui(*context);
    }
    CardInputs inputs;
    inputs.server_text = app.server_text;
    inputs.thumbnail_base = app.thumbnail_base;
    inputs.textures = &app.textures;
    inputs.thumbnail_gui = thumbnail_gui ? &*thumbnail_gui : nullptr;
    inputs.presence = app.presence;
    inputs.now = unix_now();
    inputs.list_form = app.list_view;
    inputs.selected_target = normal_target_form(app.target_text);
    inputs.starting = starting;
    inputs.slot = &slot;

    // The two views keep their own scroll positions. The area is at least one row high: with
    // little room (the update box in a small window) the central panel scrolls instead, so
    // that a card can always be reached.
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const float row = computer_card_height(
        app.list_view, computer_grid_layout(room.x, app.list_view).column_width);
    ImGui::BeginChild(app.list_view ? "computers-list" : "computers-cards",
                      {0, std::max(room.y, row + kRowGap)}, false);
    computer_grid(visible, inputs, app.list_view);
    ImGui::EndChild();
    locate_item("computers-area");

    if (slot) {
        apply_card_action(app, *slot, starting);
        // The home panel, drawn before this tab, shows what the action changed in the next
        // frame.
        if (auto context = app.gui_context->get()) {
            context->request_repaint();
        }
    }
}

}  // namespace

void central_panel(MainApp& app) {
    update_banner(app);
    if (app.settings_selected) {
        text_in("Настройки", 25, true);
        gap_after_item(12);
        ImGui::BeginChild("settings-tab",
                          {0, std::max(ImGui::GetContentRegionAvail().y, kLeastSettingsHeight)},
                          false);
        settings_tab(app);
        ImGui::EndChild();
        return;
    }
    computers_tab(app);
}

}  // namespace quorvane::ui
