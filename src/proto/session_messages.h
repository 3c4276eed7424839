// The session conversation between a viewer and a host on their control stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "proto/compact.h"
#include "proto/record.h"
#include "proto/session_records.h"
#include "proto/wake_records.h"

namespace quorvane::proto {

// The session protocol version, carried in both `Hello2` messages.
inline constexpr uint32_t kProtocolVersion = 2;

// The variants of `HostMessage`, defined outside it so that they are complete
// before std::variant looks at them.
namespace host_message {
// Of the earlier protocol; never sent.
struct Hello {
    uint32_t version = 0;
    Bytes spake;
    QV_RECORD(Hello, version, spake)
};
// Carries one mac, where the viewer's `Confirm2` carries two. Unlike the viewer's `Confirm` of the
// same shape, it is not marked as never sent, so the two cannot be dropped as a pair.
struct Confirm {
    Bytes mac;
    QV_RECORD(Confirm, mac)
};
struct AuthFailed {
    std::string reason;
    QV_RECORD(AuthFailed, reason)
};
// Inside this struct the plain name `SessionInfo` means the struct itself, so the record it wraps
// has to be named by its full path.
struct SessionInfo {
    ::quorvane::proto::SessionInfo info;
    QV_TUPLE(SessionInfo, info)
};
struct Pong {
    uint64_t t_us = 0;
    uint64_t host_t_us = 0;
    QV_RECORD(Pong, t_us, host_t_us)
};
// Each axis has 16 bits, so 0..65535. `x` and `y` stand in the field list beside `visible`, so
// they belong to the record even when the cursor is hidden.
struct CursorPos {
    uint16_t x = 0;
    uint16_t y = 0;
    bool visible = false;
    QV_RECORD(CursorPos, x, y, visible)
};
// `version` starts at `kProtocolVersion`, where the earlier `Hello` starts at 0, so a
// default-built `Hello2` already announces 2. The viewer's `Hello2` lists the same three fields in
// the same order; change both together.
struct Hello2 {
    uint32_t version = kProtocolVersion;
    Bytes spake_once;
    Bytes spake_permanent;
    QV_RECORD(Hello2, version, spake_once, spake_permanent)
};
struct Clipboard {
    std::string text;
    QV_TUPLE(Clipboard, text)
};
struct Notice {
    std::string text;
    QV_TUPLE(Notice, text)
};
struct Audio {
    AudioPacket packet;
    QV_TUPLE(Audio, packet)
};
// The two flags have the names and order of the viewer's `AudioControl`, with a text added behind
// them.
struct AudioStatus {
    bool listen = false;
    bool microphone = false;
    std::string message;
    QV_RECORD(AudioStatus, listen, microphone, message)
};
struct WakeAdapters {
    std::vector<WakeAdapter> adapters;
    QV_TUPLE(WakeAdapters, adapters)
};
// The grant travels whole, with its own expiry and signature, so nothing about its validity is
// repeated here.
struct WakeAccess {
    Grant grant;
    QV_TUPLE(WakeAccess, grant)
};
struct Monitors {
    std::vector<Monitor> monitors;
    QV_TUPLE(Monitors, monitors)
};
}  // namespace host_message

// Host to viewer, in tag order.
struct HostMessage {
    using Hello = host_message::Hello;
    using Confirm = host_message::Confirm;
    using AuthFailed = host_message::AuthFailed;
    using SessionInfo = host_message::SessionInfo;
    using Pong = host_message::Pong;
    using CursorPos = host_message::CursorPos;
    using Hello2 = host_message::Hello2;
    using Clipboard = host_message::Clipboard;
    using Notice = host_message::Notice;
    using Audio = host_message::Audio;
    using AudioStatus = host_message::AudioStatus;
    using WakeAdapters = host_message::WakeAdapters;
    using WakeAccess = host_message::WakeAccess;
    using Monitors = host_message::Monitors;
    // The order of the alternatives is the tag order, so a new one goes at the end: inserting it
    // earlier would shift the tag of each one after it. A default-built message holds `Hello`, the
    // first alternative, which is never sent, so set `value` before encoding.
    std::variant<Hello, Confirm, AuthFailed, SessionInfo, Pong, CursorPos, Hello2, Clipboard,
                 Notice, Audio, AudioStatus, WakeAdapters, WakeAccess, Monitors>
        value;
    QV_UNION(HostMessage)
};

// The variants of `ViewerMessage`, defined outside it so that they are complete
// before std::variant looks at them.
namespace viewer_message {
// Of the earlier protocol; never sent.
struct Hello {
    uint32_t version = 0;
    Bytes spake;
    QV_RECORD(Hello, version, spake)
};
// Of the earlier protocol; never sent.
struct Confirm {
    Bytes mac;
    QV_RECORD(Confirm, mac)
};
// `seq` has the same 64-bit width as `FrameHeader::seq`, so a frame number fits without narrowing.
struct FrameAck {
    uint64_t seq = 0;
    QV_RECORD(FrameAck, seq)
};
// There are no fields to fill: the choice of this variant is the whole request.
struct RequestKeyframe {
    QV_UNIT(RequestKeyframe)
};
struct Ping {
    uint64_t t_us = 0;
    QV_RECORD(Ping, t_us)
};
// Names no monitor; `MonitorInput` carries the same event type with a monitor number in front.
struct Input {
    InputEvent event;
    QV_TUPLE(Input, event)
};
struct Hello2 {
    uint32_t version = kProtocolVersion;
    Bytes spake_once;
    Bytes spake_permanent;
    QV_RECORD(Hello2, version, spake_once, spake_permanent)
};
// May be followed in its frame by the viewer's device identity proof.
struct Confirm2 {
    Bytes mac_once;
    Bytes mac_permanent;
    QV_RECORD(Confirm2, mac_once, mac_permanent)
};
// A default-built `Quality` holds `Auto`, its first alternative, so an untouched message asks for
// automatic quality.
struct SetQuality {
    Quality quality;
    QV_TUPLE(SetQuality, quality)
};
struct Clipboard {
    std::string text;
    QV_TUPLE(Clipboard, text)
};
struct SecureAttention {
    QV_UNIT(SecureAttention)
};
struct ClipboardSync {
    bool on = false;
    QV_TUPLE(ClipboardSync, on)
};
struct Restart {
    QV_UNIT(Restart)
};
struct AudioControl {
    bool listen = false;
    bool microphone = false;
    QV_RECORD(AudioControl, listen, microphone)
};
struct Microphone {
    AudioPacket packet;
    QV_TUPLE(Microphone, packet)
};
struct GetWakeAdapters {
    QV_UNIT(GetWakeAdapters)
};
struct GetWakeAccess {
    Bytes viewer_key;
    QV_RECORD(GetWakeAccess, viewer_key)
};
// Carries the full controller state, buttons, triggers and sticks together, not a change since the
// previous message.
struct Gamepad {
    GamepadState state;
    QV_TUPLE(Gamepad, state)
};
struct GetMonitors {
    QV_UNIT(GetMonitors)
};
struct SelectMonitor {
    uint32_t monitor = 0;
    QV_TUPLE(SelectMonitor, monitor)
};
struct MonitorInput {
    uint32_t monitor = 0;
    InputEvent event;
    QV_RECORD(MonitorInput, monitor, event)
};
}  // namespace viewer_message

// Viewer to host, in tag order.
struct ViewerMessage {
    using Hello = viewer_message::Hello;
    using Confirm = viewer_message::Confirm;
    using FrameAck = viewer_message::FrameAck;
    using RequestKeyframe = viewer_message::RequestKeyframe;
    using Ping = viewer_message::Ping;
    using Input = viewer_message::Input;
    using Hello2 = viewer_message::Hello2;
    using Confirm2 = viewer_message::Confirm2;
    using SetQuality = viewer_message::SetQuality;
    using Clipboard = viewer_message::Clipboard;
    using SecureAttention = viewer_message::SecureAttention;
    using ClipboardSync = viewer_message::ClipboardSync;
    using Restart = viewer_message::Restart;
    using AudioControl = viewer_message::AudioControl;
    using Microphone = viewer_message::Microphone;
    using GetWakeAdapters = viewer_message::GetWakeAdapters;
    using GetWakeAccess = viewer_message::GetWakeAccess;
    using Gamepad = viewer_message::Gamepad;
    using GetMonitors = viewer_message::GetMonitors;
    using SelectMonitor = viewer_message::SelectMonitor;
    using MonitorInput = viewer_message::MonitorInput;
    // The order is the tag order here too, so append and do not insert. Tags are separate for each
    // direction: `Hello2` has index 6 in both unions, but `Clipboard` has index 9 here and 7 in
    // `HostMessage`, so a frame must go to the decoder of its own direction.
    std::variant<Hello, Confirm, FrameAck, RequestKeyframe, Ping, Input, Hello2, Confirm2,
                 SetQuality, Clipboard, SecureAttention, ClipboardSync, Restart, AudioControl,
                 Microphone, GetWakeAdapters, GetWakeAccess, Gamepad, GetMonitors, SelectMonitor,
                 MonitorInput>
        value;
    QV_UNION(ViewerMessage)
};

Bytes encode_host_message(const HostMessage& message);
Bytes encode_viewer_message(const ViewerMessage& message);
// Decode one message from a frame; bytes after it are ignored.
Result<HostMessage> decode_host_message(std::span<const uint8_t> frame);
// Ignoring what follows is what lets a `Confirm2` frame carry the identity proof behind the
// message. The result holds just the message and not how many bytes it took, so a caller that
// wants the proof must find its start by other means.
Result<ViewerMessage> decode_viewer_message(std::span<const uint8_t> frame);

}  // namespace quorvane::proto
