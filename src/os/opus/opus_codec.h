// Opus encoding and decoding of 48 kHz stereo float sound in 20 ms frames, the one codec of
// the sound link in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace quorvane::os {

inline constexpr int kOpusSampleRate = 48000;
inline constexpr int kOpusChannels = 2;
// 20 ms at 48 kHz, per channel.
inline constexpr int kOpusFrameSamples = 960;
inline constexpr size_t kOpusFrameFloats = kOpusFrameSamples * kOpusChannels;
inline constexpr size_t kOpusMaxPacketBytes = 1275;
// The PC's sound and a microphone.
inline constexpr int32_t kOpusBitrateDesktop = 128000;
inline constexpr int32_t kOpusBitrateMicrophone = 64000;

// An encoder for the general-audio application at a fixed bitrate.
class OpusAudioEncoder {
  public:
    static Result<OpusAudioEncoder> create(int32_t bitrate);

    OpusAudioEncoder(OpusAudioEncoder&& other) noexcept;
    OpusAudioEncoder& operator=(OpusAudioEncoder&& other) noexcept;
    ~OpusAudioEncoder();

    // One 20 ms frame of interleaved stereo samples (exactly kOpusFrameFloats) → one packet
    // of at most kOpusMaxPacketBytes.
    Result<std::vector<uint8_t>> encode(std::span<const float> frame);

  private:
    explicit OpusAudioEncoder(::OpusEncoder* encoder) : encoder_(encoder) {}
    ::OpusEncoder* encoder_ = nullptr;
};

// A decoder without forward error correction.
class OpusAudioDecoder {
  public:
    static Result<OpusAudioDecoder> create();

    OpusAudioDecoder(OpusAudioDecoder&& other) noexcept;
    OpusAudioDecoder& operator=(OpusAudioDecoder&& other) noexcept;
    ~OpusAudioDecoder();

    // Decodes one packet into `out` (room for at least kOpusFrameFloats); the result is the
    // number of samples per channel written, at most kOpusFrameSamples.
    Result<size_t> decode(std::span<const uint8_t> packet, std::span<float> out);

  private:
    explicit OpusAudioDecoder(::OpusDecoder* decoder) : decoder_(decoder) {}
    ::OpusDecoder* decoder_ = nullptr;
};

// The error of a failed libopus call: the call's name and the Opus error code.
Error opus_error(const char* call, int code);

}  // namespace quorvane::os
