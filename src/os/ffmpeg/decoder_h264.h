// The viewer's H.264 decoder: libavcodec's h264 decoder in low-delay mode,
// one access unit in, its picture out at once, as NV12 planes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "os/video_image.h"

namespace quorvane::os {

struct DecodedFrame {
    Nv12Image image;       // studio-range BT.709, the stream's picture size
    uint64_t time_us = 0;  // the time the access unit was fed with
};

class H264Decoder {
  public:
    H264Decoder(H264Decoder&&) noexcept;
    H264Decoder& operator=(H264Decoder&&) noexcept;
    ~H264Decoder();

    // Feeds one access unit. When the decoder holds pictures that must be
    // taken first, they are drained into `out` and the unit is offered again.
    Status feed(std::span<const uint8_t> unit, uint64_t time_us, std::vector<DecodedFrame>& out);
    // Appends every picture the decoder has ready, oldest first. Pictures
    // appended before an error stay in `out`.
    Status decode_output(std::vector<DecodedFrame>& out);
    // Gives a picture's buffer back for reuse by later pictures.
    void recycle(Nv12Image&& image);

  private:
    struct Impl;
    explicit H264Decoder(std::unique_ptr<Impl> impl);
    friend Result<H264Decoder> create_h264_decoder();
    std::unique_ptr<Impl> impl_;
};

Result<H264Decoder> create_h264_decoder();

}  // namespace quorvane::os
