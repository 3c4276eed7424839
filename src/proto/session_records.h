// Records carried by the session messages and the video stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/compact.h"
#include "proto/record.h"
#include "proto/socket_addr.h"

namespace quorvane::proto {

// The video codec of a session's stream; H264 is its only variant.
struct VideoCodec {
    struct H264 {
        QV_UNIT(H264)
    };
    std::variant<H264> value;
    QV_UNION(VideoCodec)
};

// Bits of `SessionInfo.features`: what the host offers.
namespace feature {
inline constexpr uint32_t kQuality = 0x001;
inline constexpr uint32_t kTextClipboard = 0x002;
inline constexpr uint32_t kSecureAttention = 0x004;
inline constexpr uint32_t kRestart = 0x010;
inline constexpr uint32_t kAudio = 0x020;
inline constexpr uint32_t kWakeAdapters = 0x040;
inline constexpr uint32_t kWakeAccess = 0x080;
inline constexpr uint32_t kRichClipboard = 0x200;
inline constexpr uint32_t kMonitors = 0x800;
// What every host offers (bits 3 and 8 included, which viewers do not consult);
// restart and wake access are added under conditions, bit 10 never.
inline constexpr uint32_t kAlways = 0x0B6F;
}  // namespace feature

// What a host tells a viewer once its capture runs.
struct SessionInfo {
    std::string host_name;
    uint32_t width = 0;
    uint32_t height = 0;
    VideoCodec codec;
    std::string encoder_name;
    uint32_t features = 0;
    QV_RECORD(SessionInfo, host_name, width, height, codec, encoder_name, features)
};

// The record in front of every encoded frame on the video stream. `monitor`
// is written only when it is not 0, and reads as 0 when absent.
struct FrameHeader {
    uint64_t seq = 0;
    uint64_t capture_us = 0;
    uint32_t encode_us = 0;
    bool keyframe = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t size = 0;
    uint32_t monitor = 0;
    QV_RECORD(FrameHeader, seq, capture_us, encode_us, keyframe, width, height, size, monitor)
};
void write_value(Writer& w, const FrameHeader& header);
Status read_value(Reader& r, FrameHeader& header);

Bytes encode_frame_header(const FrameHeader& header);
// Decodes a header frame; bytes after `monitor` are ignored.
Result<FrameHeader> decode_frame_header(std::span<const uint8_t> frame);

struct MouseButtonKind {
    struct Left {
        QV_UNIT(Left)
    };
    struct Right {
        QV_UNIT(Right)
    };
    struct Middle {
        QV_UNIT(Middle)
    };
    struct X1 {
        QV_UNIT(X1)
    };
    struct X2 {
        QV_UNIT(X2)
    };
    std::variant<Left, Right, Middle, X1, X2> value;
    QV_UNION(MouseButtonKind)
};

// The variants of `InputEvent`, defined outside it so that they are complete
// before std::variant looks at them.
namespace input_event {
struct MouseMove {
    uint16_t x = 0;
    uint16_t y = 0;
    QV_RECORD(MouseMove, x, y)
};
struct MouseButton {
    MouseButtonKind button;
    bool down = false;
    QV_RECORD(MouseButton, button, down)
};
// Wheel delta in the unit of 120 per notch.
struct Wheel {
    int16_t dx = 0;
    int16_t dy = 0;
    QV_RECORD(Wheel, dx, dy)
};
struct Key {
    uint16_t scancode = 0;
    bool extended = false;
    bool down = false;
    QV_RECORD(Key, scancode, extended, down)
};
// One UTF-16 code unit typed as text.
struct Unicode {
    uint16_t unit = 0;
    bool down = false;
    QV_RECORD(Unicode, unit, down)
};
}  // namespace input_event

// One keyboard, mouse or text event, in coordinates scaled to 0..65535.
struct InputEvent {
    using MouseMove = input_event::MouseMove;
    using MouseButton = input_event::MouseButton;
    using Wheel = input_event::Wheel;
    using Key = input_event::Key;
    using Unicode = input_event::Unicode;
    std::variant<MouseMove, MouseButton, Wheel, Key, Unicode> value;
    QV_UNION(InputEvent)
};

Bytes encode_input_event(const InputEvent& event);
// Decodes one event; bytes after it are not examined.
Result<InputEvent> decode_input_event(std::span<const uint8_t> bytes);

// The variants of `Quality`, defined outside it so that they are complete
// before std::variant looks at them.
namespace quality {
struct Auto {
    QV_UNIT(Auto)
};
struct Original {
    QV_UNIT(Original)
};
// At most this many lines; the wire accepts any height.
struct MaxHeight {
    uint32_t height = 0;
    QV_TUPLE(MaxHeight, height)
};
}  // namespace quality

// The picture quality a viewer asks for.
struct Quality {
    using Auto = quality::Auto;
    using Original = quality::Original;
    using MaxHeight = quality::MaxHeight;
    std::variant<Auto, Original, MaxHeight> value;
    QV_UNION(Quality)
};

// A game controller's state, laid out as the XInput gamepad state.
struct GamepadState {
    uint16_t buttons = 0;
    uint8_t left_trigger = 0;
    uint8_t right_trigger = 0;
    int16_t left_x = 0;
    int16_t left_y = 0;
    int16_t right_x = 0;
    int16_t right_y = 0;
    QV_RECORD(GamepadState, buttons, left_trigger, right_trigger, left_x, left_y, right_x, right_y)
};

// One display of the host.
struct Monitor {
    uint32_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    QV_RECORD(Monitor, id, width, height)
};

// One Opus packet of sound.
struct AudioPacket {
    uint64_t seq = 0;
    Bytes data;
    QV_RECORD(AudioPacket, seq, data)
};

// One network adapter of a host, as offered for wake settings.
struct WakeAdapter {
    std::string name;
    std::string mac;
    bool wired = false;
    bool connected = false;
    // The first usable IPv4 address and its prefix length.
    std::optional<std::pair<Ipv4Addr, uint8_t>> ipv4;
    QV_RECORD(WakeAdapter, name, mac, wired, connected, ipv4)
};

}  // namespace quorvane::proto
