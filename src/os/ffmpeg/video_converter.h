// Scaling and colour conversion of whole pictures: full-range BGRA screen
// images to studio-range BT.709 NV12 for the encoder, and decoded NV12 back
// to BGRA for showing. One converter serves one pair of sizes; it allocates
// nothing per picture.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "os/video_image.h"

namespace quorvane::os {

class VideoConverter {
  public:
    enum class Direction { BgraToNv12, Nv12ToBgra };

    static Result<VideoConverter> create(Direction direction, uint32_t input_width,
                                         uint32_t input_height, uint32_t output_width,
                                         uint32_t output_height);
    VideoConverter(VideoConverter&&) noexcept;
    VideoConverter& operator=(VideoConverter&&) noexcept;
    ~VideoConverter();

    // BgraToNv12: `input` must be input_width × input_height, `output` the output size.
    Status convert(const BgraImage& input, const Nv12Planes& output);
    // BgraToNv12, of the output rows from `first_row` on only (`rows` of them, widened to
    // whole rows of chroma): they come out as a whole conversion gives them, and the others
    // are left as they are. A picture that changed in a few rows costs only those.
    Status convert_rows(const BgraImage& input, const Nv12Planes& output, uint32_t first_row,
                        uint32_t rows);
    // Nv12ToBgra: `output` is resized to the output size.
    Status convert(const Nv12Image& input, BgraImage& output);

    uint32_t input_width() const { return input_width_; }
    uint32_t input_height() const { return input_height_; }
    uint32_t output_width() const { return output_width_; }
    uint32_t output_height() const { return output_height_; }

  private:
    struct Impl;
    VideoConverter(std::unique_ptr<Impl> impl, Direction direction, uint32_t input_width,
                   uint32_t input_height, uint32_t output_width, uint32_t output_height);
    Status check_sizes(Direction direction, uint32_t width, uint32_t height, uint32_t out_width,
                       uint32_t out_height) const;

    std::unique_ptr<Impl> impl_;
    Direction direction_;
    uint32_t input_width_;
    uint32_t input_height_;
    uint32_t output_width_;
    uint32_t output_height_;
};

}  // namespace quorvane::os
