// The PC's sound devices as the sound link sees them: render endpoints (speakers, and
// virtual sinks such as a cable), capture endpoints (microphones), a capture stream that
// records a capture endpoint or, by loopback, what a render endpoint plays, and a render
// stream kept fed by its caller. Every stream carries 48 kHz interleaved stereo float
// samples; the sound server converts from and to the device's own format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace quorvane::os {

inline constexpr uint32_t kSoundSampleRate = 48000;
inline constexpr uint32_t kSoundChannels = 2;
// One frame is one float per channel.
inline constexpr size_t kSoundFrameBytes = kSoundChannels * sizeof(float);

enum class SoundFlow { Render, Capture };

struct SoundEndpoint {
    SoundFlow flow = SoundFlow::Render;
    // The sound server's name of the device (a sink or a source).
    std::string name;
    // The name a person reads ("Built-in Audio Analog Stereo", "Cable Input").
    std::string friendly_name;
    // For a render endpoint: the source that carries what it plays (loopback).
    std::string monitor;
};

// Records an endpoint. Reading never waits.
class SoundCapture {
  public:
    virtual ~SoundCapture() = default;
    // Appends every sample recorded since the last call to `pending` (whole frames) and
    // returns the number of frames appended, 0 when nothing is waiting. Fails when the
    // device or the sound server went away.
    virtual Result<size_t> read_available(std::vector<float>& pending) = 0;
};

// Plays into an endpoint through a buffer of fixed size that the caller keeps filled.
class SoundRender {
  public:
    virtual ~SoundRender() = default;
    // The buffer's size in frames.
    virtual Result<uint32_t> buffer_frames() = 0;
    // Frames written but not yet played.
    virtual Result<uint32_t> padding_frames() = 0;
    // Queues whole frames of interleaved samples; the caller writes at most
    // buffer_frames() − padding_frames() frames.
    virtual Status write(std::span<const float> samples) = 0;
};

// One connection to the sound system. Used by one thread at a time; streams it opens keep
// what they need alive on their own and stop when released.
class SoundDevices {
  public:
    virtual ~SoundDevices() = default;
    // The default render endpoint (speakers) or capture endpoint (microphone).
    virtual Result<SoundEndpoint> default_endpoint(SoundFlow flow) = 0;
    // The endpoints of one flow that are available now, in the sound server's order.
    virtual Result<std::vector<SoundEndpoint>> active_endpoints(SoundFlow flow) = 0;
    // Starts recording: a capture endpoint directly, a render endpoint through its monitor.
    // `buffer` is the device-side buffering wanted.
    virtual Result<std::unique_ptr<SoundCapture>> open_capture(
        const SoundEndpoint& endpoint, std::chrono::microseconds buffer) = 0;
    // Starts playing into a render endpoint with a buffer of about `buffer`.
    virtual Result<std::unique_ptr<SoundRender>> open_render(const SoundEndpoint& endpoint,
                                                             std::chrono::microseconds buffer) = 0;
};

// Connects to the sound system; each audio thread makes its own connection.
using SoundDevicesFactory = std::function<Result<std::unique_ptr<SoundDevices>>()>;

}  // namespace quorvane::os
