// A short H.264 stream of a known picture for tests of the receiving side: libx264 encodes
// `count` pictures whose left half is one colour and right half another (BGR bytes), the
// first one a keyframe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "os/ffmpeg/encoder_h264.h"

namespace quorvane::test {

struct Bgr {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
};

Result<std::vector<os::EncodedUnit>> encode_two_colour_stream(uint32_t width, uint32_t height,
                                                              size_t count, Bgr left, Bgr right);

// What a stream's parameter sets say about the coding tools a decoder needs: profile_idc of
// its first sequence parameter set (66 Baseline, 77 Main, 100 High) and entropy_coding_mode_flag
// of its first picture parameter set (true: CABAC, false: CAVLC); nothing where the stream has
// no such set or it is cut short.
struct H264Profile {
    std::optional<uint8_t> profile_idc;
    std::optional<bool> cabac;
};
H264Profile read_h264_profile(std::span<const uint8_t> stream);

}  // namespace quorvane::test
