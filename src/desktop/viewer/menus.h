// The viewer's commands (`ViewerMenuCommand`) with their texts, and the menus built from the
// window's state: the menu bar, the monitor menu and the settings pop-up of full screen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/viewer/geometry.h"
#include "os/window_native.h"
#include "proto/session_records.h"

namespace quorvane::viewer {

namespace menu_command {
inline constexpr uint32_t kQualityAuto = 4096;
inline constexpr uint32_t kQualityOriginal = 4112;
inline constexpr uint32_t kQuality1080 = 4128;
inline constexpr uint32_t kQuality720 = 4144;
inline constexpr uint32_t kQuality540 = 4160;
inline constexpr uint32_t kSecureAttention = 4352;
inline constexpr uint32_t kRestart = 4368;
inline constexpr uint32_t kListen = 4384;
inline constexpr uint32_t kMicrophone = 4400;
inline constexpr uint32_t kFullscreen = 4416;
inline constexpr uint32_t kSettings = 4432;
inline constexpr uint32_t kMinimise = 4448;
inline constexpr uint32_t kScaleFit = 4464;
inline constexpr uint32_t kScaleStretch = 4480;
// 0x3000 + n shows monitor n of the monitor list.
inline constexpr uint32_t kMonitorFirst = 0x3000;
inline constexpr uint32_t kMonitorLast = 0x30FF;
}  // namespace menu_command

struct QualityPreset {
    quorvane::proto::Quality quality;
    uint32_t id;
    const char* text;
};

// The five presets, in menu order.
const std::array<QualityPreset, 5>& quality_presets();
// The preset item of a quality; a MaxHeight of any other height has none.
std::optional<uint32_t> quality_item(const quorvane::proto::Quality& quality);

// The shown monitor id of the secure desktop.
inline constexpr uint32_t kSecureDesktopMonitor = 0xFFFFFFFF;

// What the menus show.
struct MenuState {
    bool quality_offered = false;
    quorvane::proto::Quality quality;
    ScaleMode scale = ScaleMode::Fit;
    bool sound_offered = false;
    bool listen = true;
    bool microphone = false;
    bool secure_attention_offered = false;
    bool restart_offered = false;
    bool view_only = false;
    std::vector<quorvane::proto::Monitor> monitors;
    uint32_t shown_monitor = 0;
};

// One item per monitor when the list holds more than one and the secure desktop is not
// shown; at most 256.
std::optional<os::MenuItem> build_monitor_menu(const MenuState& state);
std::vector<os::MenuItem> build_menu_bar(const MenuState& state);
std::vector<os::MenuItem> build_settings_menu(const MenuState& state);

}  // namespace quorvane::viewer
