// What the audio threads and their session hand each other: packets with their instants,
// thread reports, stop flags, and the queues that carry them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/runtime/channel.h"
#include "os/sound_device.h"
#include "proto/session_messages.h"
#include "proto/session_records.h"

namespace quorvane::audio {

using quorvane::proto::AudioPacket;
using AudioStatus = quorvane::proto::host_message::AudioStatus;
using AudioControl = quorvane::proto::viewer_message::AudioControl;

// Sound format and limits shared by both directions.
inline constexpr size_t kFrameBytes = 7680;          // 960 stereo float samples, 20 ms
inline constexpr size_t kPendingLimitBytes = 23040;  // 60 ms of PCM
inline constexpr size_t kFrameFloats = kFrameBytes / sizeof(float);
inline constexpr size_t kPendingLimitFloats = kPendingLimitBytes / sizeof(float);
inline constexpr size_t kMaxPacketBytes = 1275;
inline constexpr std::chrono::microseconds kDeviceBuffer{30'000};
inline constexpr std::chrono::milliseconds kPollInterval{5};
// Sound older than this is dropped rather than sent or played.
inline constexpr std::chrono::milliseconds kStaleAfter{120};
inline constexpr size_t kPacketQueueCapacity = 4;
inline constexpr size_t kPlaybackQueueCapacity = 4;

// A shared boolean the owner sets to end a thread; the thread looks at it every poll.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag new_stop_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

// A packet made by a capture thread, with the instant it was encoded.
struct CapturedPacket {
    AudioPacket packet;
    MonotonicInstant captured;
};

// A received packet waiting for the playback thread, with the instant it arrived.
struct QueuedPacket {
    AudioPacket packet;
    MonotonicInstant arrived;
};

// What an audio thread tells its session: once when its stream started (the device's name)
// and once if it ends with an error (the whole error chain).
struct AudioReport {
    bool failed = false;
    std::string text;
    uint64_t generation = 0;
    bool from_capture = false;
    bool operator==(const AudioReport&) const = default;
};

using PacketSender = Sender<CapturedPacket>;
using PacketReceiver = Receiver<CapturedPacket>;
using ReportSender = UnboundedSender<AudioReport>;
using ReportReceiver = Receiver<AudioReport>;
using PlaybackSender = Sender<QueuedPacket>;
using PlaybackReceiver = Receiver<QueuedPacket>;

// Where the audio threads find their devices and their clock.
struct AudioEnvironment {
    os::SoundDevicesFactory open_sound;
    const MonotonicClock* clock = nullptr;
};

// The PulseAudio devices of this PC and the system clock.
AudioEnvironment system_audio_environment();

// What a thread is given when it starts.
struct AudioThreadStart {
    bool host_side = false;
    uint64_t generation = 0;
    StopFlag stop;
    ReportSender reports;
    AudioEnvironment environment;
};

}  // namespace quorvane::audio

namespace quorvane::audio {

inline void report_started(AudioThreadStart& start, bool from_capture, std::string device_name) {
    start.reports.try_send({false, std::move(device_name), start.generation, from_capture});
}

// A thread that ended with an error says so once, after releasing its device; a thread
// ended by its stop flag says nothing.
inline void report_end(AudioThreadStart& start, bool from_capture, const Status& status) {
    if (!status) {
        start.reports.try_send({true, status.error().full(), start.generation, from_capture});
    }
}

}  // namespace quorvane::audio
