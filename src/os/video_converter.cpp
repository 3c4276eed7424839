/*
 * Converts pictures between BGRA and NV12 with libswscale, scaling them when the two sizes differ.
 * A converter is built for one direction and one pair of sizes, because the scaler context is set
 * up for exactly those. Both convert overloads first compare the request with that setup, then
 * describe the picture planes to sws_scale and process the whole picture in one call. The context
 * is working state, so one converter must not run two conversions at the same time.
 */
#include "os/video_converter.h"

#include "os/video_sws.h"

namespace quorvane::os {

struct VideoConverter::Impl {
    SwsPtr sws;
};

Result<VideoConverter> VideoConverter::create(Direction direction, uint32_t input_width,
                                              uint32_t input_height, uint32_t output_width,
                                              uint32_t output_height) {
    // Zero sizes are refused, and the upper bound of 16384 also keeps the casts to int below from
    // overflowing.
    if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0 ||
        input_width > 16384 || input_height > 16384 || output_width > 16384 ||
        output_height > 16384) {
        return failf("недопустимый размер кадра: {}x{} → {}x{}", input_width, input_height,
                     output_width, output_height);
    }
    // The fourth byte of a screen pixel is padding, not alpha.
    SwsFormat bgra{AV_PIX_FMT_BGR0, 0, 0, true};
    SwsFormat nv12{AV_PIX_FMT_NV12, 0, 0, false};
    SwsFormat from = direction == Direction::BgraToNv12 ? bgra : nv12;
    SwsFormat to = direction == Direction::BgraToNv12 ? nv12 : bgra;
    // Sizes are filled in after the direction is chosen, because `from` and `to` are copies of the
    // two formats: the input size belongs to the source whichever format that is.
    from.width = static_cast<int>(input_width);
    from.height = static_cast<int>(input_height);
    to.width = static_cast<int>(output_width);
    to.height = static_cast<int>(output_height);
    auto sws = QV_TRY(make_sws(from, to));
    return VideoConverter(std::make_unique<Impl>(Impl{std::move(sws)}), direction, input_width,
                          input_height, output_width, output_height);
}

VideoConverter::VideoConverter(std::unique_ptr<Impl> impl, Direction direction,
                               uint32_t input_width, uint32_t input_height, uint32_t output_width,
                               uint32_t output_height)
    : impl_(std::move(impl)),
      direction_(direction),
      input_width_(input_width),
      input_height_(input_height),
      output_width_(output_width),
      output_height_(output_height) {}

// The move operations and the destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and Impl is complete only in this file.
VideoConverter::VideoConverter(VideoConverter&&) noexcept = default;
VideoConverter& VideoConverter::operator=(VideoConverter&&) noexcept = default;
VideoConverter::~VideoConverter() = default;

// Guards sws_scale, which trusts the sizes of its context: a smaller picture would make it read or
// write past the buffers.
Status VideoConverter::check_sizes(Direction direction, uint32_t width, uint32_t height,
                                   uint32_t out_width, uint32_t out_height) const {
    if (direction != direction_) {
        return fail("преобразователь кадров настроен на другое направление");
    }
    if (width != input_width_ || height != input_height_ || out_width != output_width_ ||
        out_height != output_height_) {
        return failf("размер кадра {}x{} → {}x{} не совпадает с настроенным {}x{} → {}x{}", width,
                     height, out_width, out_height, input_width_, input_height_, output_width_,
                     output_height_);
    }
    return {};
}

Status VideoConverter::convert(const BgraImage& input, const Nv12Planes& output) {
    QV_TRY(
        check_sizes(Direction::BgraToNv12, input.width, input.height, output.width, output.height));
    // swscale takes up to four planes. Packed BGRA uses the first, NV12 the first two, and the
    // rest stay null with stride 0.
    const uint8_t* source[4] = {input.buffer.data(), nullptr, nullptr, nullptr};
    const int source_stride[4] = {static_cast<int>(input.stride), 0, 0, 0};
    uint8_t* target[4] = {output.y, output.uv, nullptr, nullptr};
    const int target_stride[4] = {static_cast<int>(output.y_stride),
                                  static_cast<int>(output.uv_stride), 0, 0};
    sws_scale(impl_->sws.get(), source, source_stride, 0, static_cast<int>(input.height), target,
              target_stride);
    return {};
}

// The caller's image is resized to the configured output size, so only the direction and the input
// size can fail the check, and a failure leaves `output` untouched.
Status VideoConverter::convert(const Nv12Image& input, BgraImage& output) {
    QV_TRY(check_sizes(Direction::Nv12ToBgra, input.width, input.height, output_width_,
                       output_height_));
    // Must come before the buffer address is taken below, since growing the buffer replaces its
    // memory.
    output.resize(output_width_, output_height_);
    const uint8_t* source[4] = {input.y(), input.uv(), nullptr, nullptr};
    const int source_stride[4] = {static_cast<int>(input.y_stride),
                                  static_cast<int>(input.uv_stride), 0, 0};
    uint8_t* target[4] = {output.buffer.data(), nullptr, nullptr, nullptr};
    const int target_stride[4] = {static_cast<int>(output.stride), 0, 0, 0};
    sws_scale(impl_->sws.get(), source, source_stride, 0, static_cast<int>(input.height), target,
              target_stride);
    return {};
}

}  // namespace quorvane::os
