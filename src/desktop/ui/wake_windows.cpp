/*
 * Draws the contents of the wake windows anew on each frame with Dear ImGui. The widgets write
 * straight into the panel's profile, and user changes set `edited`. That flag does two jobs: it
 * enables the save button, and it keeps select_wake_target from re-reading the same computer's
 * profile over the input. A new field must therefore set it too, or its value can vanish with the
 * next re-read. The how-to window holds no state of its own.
 */
#include "desktop/ui/wake_windows.h"
#include "desktop/ui/hover_text.h"
#include "desktop/ui/item_locator.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "common/log.h"
#include "desktop/ui/style.h"
#include "os/linux/detached_process.h"

namespace quorvane::ui {

namespace {

using net::wol::WakeMode;

// The motherboard maker's own Wake-on-LAN instructions, in Russian.
constexpr const char* kHowtoLink = "https://ru.msi.com/support/technical_details/MB_Wake_On_LAN";

void dim_text(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// The text is an argument of "%s" and not the format itself, so a percent sign in an error message
// is printed as it is.
void label(const char* text) {
    ImGui::TextWrapped("%s", text);
}

// An explicitly stored mode wins. Without one, a profile that has a relay shows as Relay and one
// without shows as Auto.
WakeMode shown_mode(const net::wol::Profile& profile) {
    if (profile.mode) {
        return *profile.mode;
    }
    return profile.relay ? WakeMode::Relay : WakeMode::Auto;
}

}  // namespace

void wake_adapter_list(WakePanel& panel) {
    // A copy, so that `adapter` stays valid whatever aim_profile_at_adapter changes in the profile
    // during the loop.
    const auto adapters = panel.profile.adapters;
    for (size_t at = 0; at < adapters.size(); ++at) {
        const auto& adapter = adapters[at];
        const std::string text =
            std::string(adapter.wired ? "Кабель" : "Wi-Fi") + " · " + adapter.name;
        // The index keeps the ImGui IDs apart when two adapters have the same text.
        ImGui::PushID(static_cast<int>(at));
        if (ImGui::Selectable(text.c_str(), panel.profile.mac == adapter.mac)) {
            net::wol::aim_profile_at_adapter(panel.profile, adapter);
            panel.profile.automatic = false;
            panel.edited = true;
        }
        ImGui::PopID();
    }
    // The field and the list share one value: typing a MAC that equals an adapter's highlights
    // that adapter on the next frame.
    if (ImGui::InputText("##mac", &panel.profile.mac)) {
        panel.edited = true;
        panel.profile.automatic = false;
    }
    locate_item("wake", "mac");
}

void wake_settings_form(WakePanel& panel) {
    label(
        "После первого подключения Quorvane сохраняет всё сам. Дальше достаточно кнопки "
        "«Разбудить».");
    const WakeMode shown = shown_mode(panel.profile);
    WakeMode chosen = shown;
    const std::pair<const char*, WakeMode> choices[] = {
        {"Автоматически (рекомендуется)", WakeMode::Auto},
        {"Указанный посредник", WakeMode::Relay},
        {"Напрямую из моей сети", WakeMode::Local},
    };
    for (const auto& [text, mode] : choices) {
        if (ImGui::RadioButton(text, chosen == mode)) {
            chosen = mode;
        }
    }
    // Only a real change is stored. With no mode and a relay set, Relay is shown: clicking Relay
    // leaves the mode unset, clicking Auto stores Auto.
    if (chosen != shown) {
        panel.profile.mode = chosen;
        panel.edited = true;
    }
    // Switches on `chosen`, so the fields below already follow a click made in this frame.
    switch (chosen) {
        case WakeMode::Auto:
            label(panel.profile.access.grant ? "Разрешение от этого ПК сохранено."
                                             : "Обновите Quorvane и системную службу на этом ПК и "
                                               "подключитесь к нему один раз.");
            dim_text(
                "В его домашней сети нужен включённый Quorvane или Orange Pi. Они найдут друг "
                "друга сами, если побыли включёнными вместе около минуты.");
            break;
        case WakeMode::Relay: {
            // The inputs below need strings to write into. Creating the empty relay is not an
            // edit, and it does not alter the shown choice later, because the mode is stored
            // explicitly whenever this branch finds no relay.
            if (!panel.profile.relay) {
                panel.profile.relay = net::wol::Relay{};
            }
            label("Адрес посредника");
            if (ImGui::InputText("##relay-server", &panel.profile.relay->server)) {
                panel.edited = true;
            }
            label("Ключ доступа");
            if (ImGui::InputText("##relay-key", &panel.profile.relay->key,
                                 ImGuiInputTextFlags_Password)) {
                panel.edited = true;
            }
            dim_text("В автоматическом режиме ключ вводить не нужно.");
            break;
        }
        case WakeMode::Local:
            label(
                "Работает только в одной локальной сети с нужным ПК. Подключение по ID не "
                "пересылает этот пакет.");
            label("Адрес рассылки");
            if (ImGui::InputText("##destination", &panel.profile.destination)) {
                panel.edited = true;
                panel.profile.automatic = false;
            }
            break;
    }
    // The result is kept so that the header is located before the list adds items of its own, and
    // also while it is closed.
    const bool adapters_open = ImGui::CollapsingHeader("Сетевая карта и MAC");
    locate_item("wake", "adapters");
    if (adapters_open) {
        wake_adapter_list(panel);
    }
    dim_text(
        "Оставьте питание и сетевой кабель подключёнными. Найденный MAC не подтверждает "
        "настройку BIOS.");
    if (ImGui::Button("Как включить пробуждение на ПК")) {
        panel.howto_open = true;
    }
    // An edit made above enables the button in the same frame. EndDisabled must run on every path,
    // as the two calls form a pair.
    ImGui::BeginDisabled(!panel.edited);
    if (ImGui::Button("Сохранить")) {
        auto saved = net::wol::save_wake_profile(panel.store, panel.target_key, panel.profile);
        // After a refusal `edited` stays set, so the input is kept and can be corrected and saved
        // again.
        if (!saved) {
            panel.status = saved.error().message();
        } else {
            panel.edited = false;
            panel.status = "Настройки сохранены";
        }
    }
    ImGui::EndDisabled();
    locate_item("wake", "Сохранить");
    // Drawn after the button, so the outcome of a save shows in the same frame.
    if (!panel.status.empty()) {
        label(panel.status.c_str());
    }
}

void wake_howto_window() {
    const char* lines[] = {
        "Один раз на удалённом ПК (MSI B760; названия зависят от BIOS):",
        "1. При включении нажимайте Delete, затем F7.",
        "2. Settings → Advanced → Power Management Setup → ErP Ready: Disabled.",
        "3. Settings → Advanced → Wake Up Event Setup → Resume By PCI-E/Networking Device: "
        "Enabled. F10 — сохранить.",
        "4. Linux: sudo ethtool -s <карта> wol g — разрешить пробуждение по Magic Packet (имя "
        "карты — в ip link; ethtool <карта> покажет Wake-on: g).",
        "5. ethtool действует до перезагрузки: в NetworkManager → Ethernet → Wake on LAN "
        "включите Magic (nmcli connection modify <подключение> 802-3-ethernet.wake-on-lan "
        "magic). Оставьте кабель и питание ПК подключёнными.",
        "6. Подключитесь к ПК через Quorvane. Оставьте его вместе с другим Quorvane или Orange "
        "Pi в домашней сети включёнными на минуту.",
        "Дальше: карточка компьютера → Разбудить. Адреса и ключи вводить не нужно.",
    };
    for (const char* line : lines) {
        label(line);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, kAccent);
    ImGui::TextUnformatted("Инструкция MSI");
    ImGui::PopStyleColor();
    // The hover and click tests refer to the last item drawn, so no other widget may come between
    // the link text and them.
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        hover_text(kHowtoLink);
    }
    if (ImGui::IsItemClicked()) {
        // A browser that fails to open is only logged; the window shows nothing about it.
        if (auto opened = os::open_in_browser(kHowtoLink); !opened) {
            log_warn("quorvane::ui", "открыть {}: {}", kHowtoLink, opened.error().full());
        }
    }
}

}  // namespace quorvane::ui
