// Cost of one 20 ms sound frame through Opus as the sound link uses it: encoding at the
// PC-sound and microphone bitrates, and decoding.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "os/opus/opus_codec.h"

namespace {

using namespace quorvane::os;
using Clock = std::chrono::steady_clock;

// Also the divisor in us_per_frame, so a timed loop must run exactly this many times for its
// average to hold.
constexpr int kFrames = 3000;  // one minute of sound

// Music-like sound: a few tones with a slow beat and a little noise, different on both sides.
std::vector<float> sound(size_t frames) {
    // Left and right samples are interleaved, so the loop below runs over half the floats and
    // writes two per step.
    std::vector<float> samples(frames * kOpusFrameFloats);
    // A fixed seed gives the same signal on each run, which keeps timings comparable.
    uint32_t noise = 12345;
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const double t = static_cast<double>(i) / kOpusSampleRate;
        const double beat = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2.0 * t);
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on.
        noise = noise * 1664525u + 1013904223u;
        // The upper 24 bits scaled to [0, 1), then centred and shrunk to about ±0.01.
        const double hiss = (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.02;
        const double base = 0.2 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                            0.1 * std::sin(2 * std::numbers::pi * 660.0 * t) * beat + hiss;
        // The peak stays within 0.2 + 0.1 + 0.01 + 0.05 = 0.36, well below full scale at 1.0.
        samples[2 * i] =
            static_cast<float>(base + 0.05 * std::sin(2 * std::numbers::pi * 1760.0 * t));
        samples[2 * i + 1] =
            static_cast<float>(base + 0.05 * std::sin(2 * std::numbers::pi * 1320.0 * t));
    }
    return samples;
}

// Reads the clock on entry, so call it straight after the loop being measured, before any
// printing.
double us_per_frame(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kFrames;
}

}  // namespace

int main() {
    const auto pcm = sound(kFrames);
    std::vector<float> out(kOpusFrameFloats);
    for (int32_t bitrate : {kOpusBitrateDesktop, kOpusBitrateMicrophone}) {
        // Each bitrate gets a new encoder and decoder, so no codec state carries over from the
        // previous pass.
        auto encoder = OpusAudioEncoder::create(bitrate);
        auto decoder = OpusAudioDecoder::create();
        if (!encoder || !decoder) {
            std::fprintf(stderr, "Opus не создан\n");
            return 1;
        }
        // Packets are kept so that decoding can be timed apart from encoding; reserving up front
        // keeps regrowth of the outer vector out of the measurement.
        std::vector<std::vector<uint8_t>> packets;
        packets.reserve(kFrames);
        auto start = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            auto packet = encoder->encode(std::span(pcm).subspan(
                static_cast<size_t>(i) * kOpusFrameFloats, kOpusFrameFloats));
            if (!packet) {
                std::fprintf(stderr, "%s\n", packet.error().full().c_str());
                return 1;
            }
            packets.push_back(std::move(*packet));
        }
        const double encode_us = us_per_frame(start);
        size_t bytes = 0;
        start = Clock::now();
        for (const auto& packet : packets) {
            bytes += packet.size();
            // Every frame overwrites the same buffer, as only the time matters here.
            if (!decoder->decode(packet, out)) {
                return 1;
            }
        }
        const double decode_us = us_per_frame(start);
        std::printf("opus encode at %d bit/s: %.1f µs per 20 ms frame\n", bitrate, encode_us);
        std::printf("opus decode at %d bit/s: %.1f µs per 20 ms frame\n", bitrate, decode_us);
        // Mean size shows the bitrate really reached: at 50 frames a second, 160 bytes would be
        // 64000 bit/s.
        std::printf("opus packet at %d bit/s: %.0f bytes per 20 ms frame\n", bitrate,
                    static_cast<double>(bytes) / kFrames);
    }
    return 0;
}
