/*
 * Sends a generated tone through the Opus encoder and decoder and measures what comes out, then
 * feeds both sides input they must refuse. The round trip keeps one encoder and one decoder for
 * its whole run, because both carry state from frame to frame. Refusals are recognised by the name
 * of the libopus call in the error text.
 */
#include "os/opus/opus_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/tone.h"

namespace quorvane::os {
namespace {

using test::left_frequency;
using test::rms;
using test::stereo_sine;

// Encodes and decodes `frames` 20 ms frames of a tone; the decoded sound, frame by frame.
std::vector<float> round_trip(OpusAudioEncoder& encoder, OpusAudioDecoder& decoder, size_t frames,
                              double frequency) {
    const auto tone = stereo_sine(frames * kOpusFrameSamples, frequency);
    std::vector<float> out;
    std::vector<float> decoded(kOpusFrameFloats);
    for (size_t i = 0; i < frames; ++i) {
        auto packet =
            encoder.encode(std::span(tone).subspan(i * kOpusFrameFloats, kOpusFrameFloats));
        EXPECT_TRUE(packet.has_value());
        // ASSERT cannot be used in a function that returns a value, so this check guards the
        // dereferences below.
        if (!packet) {
            break;
        }
        EXPECT_FALSE(packet->empty());
        EXPECT_LE(packet->size(), kOpusMaxPacketBytes);
        auto samples = decoder.decode(*packet, decoded);
        EXPECT_TRUE(samples.has_value());
        EXPECT_EQ(samples.value_or(0), static_cast<size_t>(kOpusFrameSamples));
        out.insert(out.end(), decoded.begin(), decoded.end());
    }
    return out;
}

TEST(OpusCodec, ToneSurvivesTheRoundTripAtBothBitrates) {
    for (int32_t bitrate : {kOpusBitrateDesktop, kOpusBitrateMicrophone}) {
        auto encoder = OpusAudioEncoder::create(bitrate);
        auto decoder = OpusAudioDecoder::create();
        ASSERT_TRUE(encoder && decoder);
        const auto decoded = round_trip(*encoder, *decoder, 25, 1000.0);
        // Past the codec's start-up delay the tone is back at about its level and pitch.
        const auto steady = std::span(decoded).subspan(5 * kOpusFrameFloats);
        // A sine with a peak of 0.5 has an RMS of 0.5 / √2 ≈ 0.354, so about 0.304 to 0.404
        // passes.
        EXPECT_NEAR(rms(steady), 0.5 / std::sqrt(2.0), 0.05) << bitrate;
        EXPECT_NEAR(left_frequency(steady), 1000.0, 20.0) << bitrate;
    }
}

TEST(OpusCodec, BadInputIsRefusedWithTheCallAndCode) {
    auto encoder = OpusAudioEncoder::create(kOpusBitrateDesktop);
    auto decoder = OpusAudioDecoder::create();
    ASSERT_TRUE(encoder && decoder);

    // Two floats short, one for each channel; Opus takes only certain frame lengths.
    std::vector<float> short_frame(kOpusFrameFloats - 2);
    auto packet = encoder->encode(short_frame);
    ASSERT_FALSE(packet);
    EXPECT_NE(packet.error().full().find("opus_encode_float"), std::string::npos);

    std::vector<float> out(kOpusFrameFloats);
    struct Case {
        std::vector<uint8_t> packet;
        const char* why;
    };
    const std::vector<Case> cases = {
        {{}, "empty"},
        {std::vector<uint8_t>(kOpusMaxPacketBytes + 1, 0x78), "too long"},
        // Code 3 with a frame count of 0 is not a valid packet.
        {{0x03, 0x00}, "malformed"},
        // 60 ms of sound (three 20 ms frames) does not fit one frame's buffer.
        {{0xFB, 0x03, 0x00}, "longer than a frame"},
    };
    // One decoder takes the bad packets in turn, so a refusal must leave it able to judge the
    // next.
    for (const auto& c : cases) {
        auto result = decoder->decode(c.packet, out);
        ASSERT_FALSE(result) << c.why;
        EXPECT_NE(result.error().full().find("opus_decode_float"), std::string::npos) << c.why;
    }

    // The error names opus_encoder_ctl: it is setting the bitrate that fails, and create passes
    // that on instead of returning an encoder with another rate.
    auto bad_bitrate = OpusAudioEncoder::create(-5);
    ASSERT_FALSE(bad_bitrate);
    EXPECT_NE(bad_bitrate.error().full().find("opus_encoder_ctl"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::os
