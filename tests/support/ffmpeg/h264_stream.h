// A short H.264 stream of a known picture for tests of the receiving side: libx264 encodes
// `count` pictures whose left half is one colour and right half another (BGR bytes), the
// first one a keyframe.
#pragma once

#include <array>
#include <cstdint>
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

}  // namespace quorvane::test
