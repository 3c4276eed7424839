/*
 * Builds the menus from a `MenuState` alone and keeps nothing between calls but the constant
 * preset table. Both the menu bar and the settings menu draw on the same helpers for monitors,
 * quality and scale, so their texts, ids and marks agree. Each item carries its command id and its
 * mark as of the moment it was built, so a change of state shows only once the menus are built
 * again.
 */
#include "desktop/viewer/menus.h"

#include <fmt/format.h>

namespace quorvane::viewer {
namespace {

using os::MenuItem;
using quorvane::proto::Quality;

// Equals the size of the id range: 0x3000 to 0x30FF holds 256 values, and one item more would get
// an id outside it.
constexpr size_t kMaxMonitorItems = 256;

std::vector<MenuItem> quality_items(const MenuState& state) {
    // Empty for a quality without a preset, such as a MaxHeight of 900. An empty optional equals
    // no id, so then no item is marked.
    std::optional<uint32_t> marked = quality_item(state.quality);
    std::vector<MenuItem> items;
    for (const QualityPreset& preset : quality_presets()) {
        items.push_back(MenuItem::command(preset.text, preset.id, marked == preset.id));
    }
    return items;
}

std::vector<MenuItem> scale_items(const MenuState& state) {
    return {MenuItem::command("Вписать — сохранить пропорции", menu_command::kScaleFit,
                              state.scale == ScaleMode::Fit),
            MenuItem::command("Растянуть — заполнить весь экран", menu_command::kScaleStretch,
                              state.scale == ScaleMode::Stretch)};
}

}  // namespace

const std::array<QualityPreset, 5>& quality_presets() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference. The order here is the order in the menus.
    static const std::array<QualityPreset, 5> presets = {{
        {Quality{Quality::Auto{}}, menu_command::kQualityAuto, "Авто (под скорость сети)"},
        {Quality{Quality::Original{}}, menu_command::kQualityOriginal, "Исходное"},
        {Quality{Quality::MaxHeight{1080}}, menu_command::kQuality1080, "1080p"},
        {Quality{Quality::MaxHeight{720}}, menu_command::kQuality720, "720p"},
        {Quality{Quality::MaxHeight{540}}, menu_command::kQuality540, "540p"},
    }};
    return presets;
}

std::optional<uint32_t> quality_item(const Quality& quality) {
    for (const QualityPreset& preset : quality_presets()) {
        if (preset.quality == quality) {
            return preset.id;
        }
    }
    return std::nullopt;
}

std::optional<MenuItem> build_monitor_menu(const MenuState& state) {
    // With one monitor there is nothing to choose, and the secure desktop's id belongs to no entry
    // that could be marked.
    if (state.monitors.size() <= 1 || state.shown_monitor == kSecureDesktopMonitor) {
        return std::nullopt;
    }
    std::vector<MenuItem> items;
    for (size_t index = 0; index < state.monitors.size() && index < kMaxMonitorItems; ++index) {
        const quorvane::proto::Monitor& monitor = state.monitors[index];
        // The command id comes from the place in the list, the text and the mark from the
        // monitor's own id: monitors 5 and 7 get 0x3000 and 0x3001. A chosen command must
        // therefore be looked up by index in the same list.
        items.push_back(MenuItem::command(
            fmt::format("Монитор {} · {}×{}", monitor.id, monitor.width, monitor.height),
            menu_command::kMonitorFirst + static_cast<uint32_t>(index),
            monitor.id == state.shown_monitor));
    }
    return MenuItem::popup("Мониторы", std::move(items));
}

std::vector<MenuItem> build_menu_bar(const MenuState& state) {
    std::vector<MenuItem> bar;
    if (std::optional<MenuItem> monitors = build_monitor_menu(state)) {
        bar.push_back(std::move(*monitors));
    }
    if (state.quality_offered) {
        bar.push_back(MenuItem::popup("Качество видео", quality_items(state)));
    }
    // Scale and full screen depend on no offer, so the bar is never empty.
    bar.push_back(MenuItem::popup("Масштаб", scale_items(state)));
    if (state.sound_offered) {
        bar.push_back(MenuItem::command("Звук ПК", menu_command::kListen, state.listen));
        bar.push_back(
            MenuItem::command("Мой микрофон", menu_command::kMicrophone, state.microphone));
    }
    if (state.secure_attention_offered) {
        bar.push_back(MenuItem::command("Ctrl+Alt+Del", menu_command::kSecureAttention));
    }
    if (state.restart_offered) {
        bar.push_back(MenuItem::command("Перезагрузить ПК…", menu_command::kRestart));
    }
    bar.push_back(MenuItem::command("Полный экран (Ctrl+Alt+Enter)", menu_command::kFullscreen));
    return bar;
}

std::vector<MenuItem> build_settings_menu(const MenuState& state) {
    std::vector<MenuItem> menu;
    if (std::optional<MenuItem> monitors = build_monitor_menu(state)) {
        menu.push_back(std::move(*monitors));
    }
    // The scale items stand directly in the menu, not in a submenu as in the bar. Moving them out
    // is fine, since the loop keeps the temporary vector alive until it ends.
    for (MenuItem& item : scale_items(state)) {
        menu.push_back(std::move(item));
    }
    menu.push_back(MenuItem::separator());
    if (state.quality_offered) {
        for (MenuItem& item : quality_items(state)) {
            menu.push_back(std::move(item));
        }
        // Added only together with the quality items; otherwise two separators would follow each
        // other.
        menu.push_back(MenuItem::separator());
    }
    if (state.sound_offered) {
        menu.push_back(MenuItem::command("Звук ПК", menu_command::kListen, state.listen));
        // View-only takes out the microphone, Ctrl+Alt+Del and the restart, but leaves the sound
        // of the host.
        if (!state.view_only) {
            menu.push_back(
                MenuItem::command("Мой микрофон", menu_command::kMicrophone, state.microphone));
        }
    }
    if (!state.view_only) {
        if (state.secure_attention_offered) {
            menu.push_back(MenuItem::command("Ctrl+Alt+Del", menu_command::kSecureAttention));
        }
        if (state.restart_offered) {
            menu.push_back(MenuItem::command("Перезагрузить ПК…", menu_command::kRestart));
        }
    }
    // Added without a condition, so the pop-up always holds a way out of full screen. It has the
    // same command id as the bar's item, and the tab sets the shortcut apart from the text.
    menu.push_back(
        MenuItem::command("Выйти из полного экрана\tCtrl+Alt+Enter", menu_command::kFullscreen));
    return menu;
}

}  // namespace quorvane::viewer
