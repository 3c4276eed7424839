// Helpers of the audio tests: a fake sound system with the usual devices, Opus packets of a
// tone, and waiting for what a thread sends.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/audio/audio_types.h"
#include "os/opus/opus_codec.h"
#include "support/os/sound_fake.h"
#include "support/tone.h"

namespace quorvane::audio::test {

using namespace std::chrono_literals;

// How long a test waits for something a thread does within a few polls.
inline constexpr auto kPatience = 120s;

inline std::shared_ptr<os::FakeSound> fake_sound(bool with_cable) {
    auto fake = os::FakeSound::create();
    fake->add_endpoint({os::SoundFlow::Render, "speakers", "Speakers", "speakers.monitor"});
    fake->add_endpoint({os::SoundFlow::Capture, "mic", "Microphone", ""});
    if (with_cable) {
        fake->add_endpoint(
            {os::SoundFlow::Render, "cable", "Virtual CABLE Input", "cable.monitor"});
    }
    return fake;
}

// The next item within `limit`; nothing when none came (or the channel closed).
template <class T>
std::optional<T> recv_within(Receiver<T>& receiver, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto next = receiver.try_recv();
        if (!next) {
            return std::nullopt;
        }
        if (*next) {
            return std::move(**next);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Whether the channel ends (every sender gone) with nothing more in it.
template <class T>
bool ends_empty(Receiver<T>& receiver, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto next = receiver.try_recv();
        if (!next) {
            return true;
        }
        if (*next || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Opus packets of `count` 20 ms frames of a tone, numbered from 1.
inline std::vector<AudioPacket> tone_packets(size_t count, double frequency = 1000.0) {
    auto encoder = os::OpusAudioEncoder::create(os::kOpusBitrateDesktop);
    const auto tone = quorvane::test::stereo_sine(count * os::kOpusFrameSamples, frequency);
    std::vector<AudioPacket> packets;
    for (size_t i = 0; i < count; ++i) {
        auto data = encoder->encode(std::span(tone).subspan(i * kFrameFloats, kFrameFloats));
        packets.push_back({i + 1, std::move(data.value())});
    }
    return packets;
}

}  // namespace quorvane::audio::test
