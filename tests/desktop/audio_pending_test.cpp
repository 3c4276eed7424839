/*
 * Checks how the buffer of waiting samples limits delay, with 20 ms frames filled with their own
 * number so that a sample tells which frame survived. Captured sound is cut to the newest part
 * after a stall, while decoded sound is thrown away whole once too much waits.
 */
#include "desktop/audio/pending_pcm.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/audio/audio_types.h"

namespace quorvane::audio {
namespace {

// `count` frames whose samples all hold their frame's number.
std::vector<float> numbered_frames(int first, int count) {
    std::vector<float> samples;
    for (int frame = first; frame < first + count; ++frame) {
        samples.insert(samples.end(), kFrameFloats, static_cast<float>(frame));
    }
    return samples;
}

TEST(AudioPendingPcm, AfterAStallCaptureKeepsTheNewest60Ms) {
    PendingPcm pending;
    pending.append(numbered_frames(0, 10));
    pending.trim_after_stall();
    ASSERT_EQ(pending.bytes(), kPendingLimitBytes);
    // Frames 0 to 9 are 200 ms; the newest 60 ms are frames 7, 8 and 9.
    EXPECT_EQ(pending.view().front(), 7.0F);
    EXPECT_EQ(pending.view().back(), 9.0F);

    // Exactly 60 ms is kept as it is; a little more loses a whole frame.
    pending.append(std::vector<float>(2, 10.0F));
    pending.trim_after_stall();
    EXPECT_EQ(pending.floats(), 2 * kFrameFloats + 2);
    EXPECT_EQ(pending.view().front(), 8.0F);
}

TEST(AudioPendingPcm, DecodedSoundNeverHoldsMoreThan60MsPlusOneFrame) {
    PendingPcm pending;
    // The limit is checked before adding. Three frames are exactly 60 ms, so a fourth still joins;
    // the fifth finds 80 ms waiting, which is discarded, and starts again at one.
    const std::vector<size_t> expected_frames = {1, 2, 3, 4, 1, 2, 3, 4, 1};
    for (size_t i = 0; i < expected_frames.size(); ++i) {
        pending.append_decoded(numbered_frames(static_cast<int>(i), 1));
        EXPECT_EQ(pending.floats(), expected_frames[i] * kFrameFloats) << i;
        EXPECT_LE(pending.bytes(), kPendingLimitBytes + kFrameBytes);
        EXPECT_EQ(pending.view().back(), static_cast<float>(i));
    }
}

TEST(AudioPendingPcm, SilencePadsUpToTheAmountAsked) {
    PendingPcm pending;
    pending.append(std::vector<float>(4, 1.0F));
    pending.drop_front(2);
    pending.pad_with_silence(6);
    const std::vector<float> expected = {1, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<float>(pending.view().begin(), pending.view().end()), expected);
    // The argument is a total, so asking for less than is held changes nothing.
    pending.pad_with_silence(3);
    EXPECT_EQ(pending.floats(), 6U);
}

}  // namespace
}  // namespace quorvane::audio
