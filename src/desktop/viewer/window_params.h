// What a session hands to the window opener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "proto/session_records.h"

namespace quorvane::viewer {

// Host clock minus viewer clock in microseconds: written by the session from the host's
// answers to pings, read by the window to measure the delay of frames.
using ClockOffsetCell = std::shared_ptr<std::atomic<int64_t>>;

struct ViewerWindowParams {
    // "Quorvane — {}{}" with the host name and the route suffix.
    std::string title;
    // Where the window saves the picture of this computer; empty for none.
    std::string thumbnail_path;
    quorvane::proto::Quality quality;
    ClockOffsetCell clock_offset = std::make_shared<std::atomic<int64_t>>(0);
    uint32_t screen_width = 0;
    uint32_t screen_height = 0;
    bool view_only = false;
    bool quality_menu = false;      // the host takes SetQuality
    bool secure_attention = false;  // the host takes SecureAttention (Ctrl+Alt+Del)
    bool restart = false;           // the host can restart the PC (never with view only)
    bool sound = false;             // the host streams sound and takes AudioControl
    bool characters = false;        // the host takes Unicode input events
};

// Features bit 10: the host takes `Unicode` input events for typed characters.
inline constexpr uint32_t kFeatureCharacters = 0x400;

// The flags of `ViewerWindowParams` from the host's `SessionInfo.features` and the session's
// view-only option.
inline void set_window_flags(ViewerWindowParams& params, uint32_t features, bool view_only) {
    params.view_only = view_only;
    namespace feature = quorvane::proto::feature;
    params.quality_menu = (features & feature::kQuality) != 0;
    params.secure_attention = (features & feature::kSecureAttention) != 0;
    params.restart = (features & feature::kRestart) != 0 && !view_only;
    params.sound = (features & feature::kAudio) != 0;
    params.characters = (features & kFeatureCharacters) != 0;
}

}  // namespace quorvane::viewer
