/*
 * Converts pictures between BGRA and NV12, scaling them when the two sizes differ, through one
 * libswscale context that is set up once for a direction and a pair of sizes. Each conversion
 * first checks its pictures against that set-up, then lends the caller's memory to the scaler
 * without copying it. Screen pictures go through reference-counted frames, which allow a band of
 * rows to be converted alone; decoded pictures go through plain plane pointers. The context is
 * shared by all conversions of one converter, so they must not overlap.
 */
#include "os/ffmpeg/video_converter.h"

#include <algorithm>

extern "C" {
#include <libavutil/buffer.h>
}

#include "os/ffmpeg/libav_handles.h"
#include "os/ffmpeg/video_sws.h"

namespace quorvane::os {
namespace {

// The planes belong to the caller's images: the frames only point at them.
void leave_with_owner(void*, uint8_t*) {}

// Wraps memory in an FFmpeg buffer reference whose release frees the reference but not the pixels.
// Gives null when the reference cannot be allocated. The cast only satisfies the mutable parameter
// type.
AVBufferRef* borrow(const uint8_t* data, size_t size) {
    return av_buffer_create(const_cast<uint8_t*>(data), size, leave_with_owner, nullptr, 0);
}

}  // namespace

struct VideoConverter::Impl {
    SwsPtr sws;
};

Result<VideoConverter> VideoConverter::create(Direction direction, uint32_t input_width,
                                              uint32_t input_height, uint32_t output_width,
                                              uint32_t output_height) {
    // The upper bound, 16384 inclusive, also keeps the casts to int below lossless.
    if (input_width == 0 || input_height == 0 || output_width == 0 || output_height == 0 ||
        input_width > 16384 || input_height > 16384 || output_width > 16384 ||
        output_height > 16384) {
        return failf("недопустимый размер кадра: {}x{} → {}x{}", input_width, input_height,
                     output_width, output_height);
    }
    // The fourth byte of a screen pixel is padding, not alpha.
    SwsFormat bgra{AV_PIX_FMT_BGR0, 0, 0, true};
    SwsFormat nv12{AV_PIX_FMT_NV12, 0, 0, false};
    // Both formats start without a size, because which one is the input depends on the direction.
    SwsFormat from = direction == Direction::BgraToNv12 ? bgra : nv12;
    SwsFormat to = direction == Direction::BgraToNv12 ? nv12 : bgra;
    from.width = static_cast<int>(input_width);
    from.height = static_cast<int>(input_height);
    to.width = static_cast<int>(output_width);
    to.height = static_cast<int>(output_height);
    // A screen picture is converted for every frame, before it can be encoded: its bands are
    // converted in parallel. Pictures from the decoder go only to thumbnails.
    auto sws = QV_TRY(make_sws(from, to, direction == Direction::BgraToNv12));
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

// Defaulted here, where Impl is complete, as destroying it requires. A moved-from converter has no
// Impl left and must not convert again.
VideoConverter::VideoConverter(VideoConverter&&) noexcept = default;
VideoConverter& VideoConverter::operator=(VideoConverter&&) noexcept = default;
VideoConverter::~VideoConverter() = default;

// Runs before any pixel is touched: the context reads and writes by the sizes it was created with,
// so a picture of another size would be accessed out of bounds.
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
    return convert_rows(input, output, 0, output.height);
}

// The sizes are those of whole pictures even when only a band is wanted. Rows next to the band may
// be rewritten too, since it is widened to the scaler's alignment.
Status VideoConverter::convert_rows(const BgraImage& input, const Nv12Planes& output,
                                    uint32_t first_row, uint32_t rows) {
    QV_TRY(
        check_sizes(Direction::BgraToNv12, input.width, input.height, output.width, output.height));
    // The owning pointers free the frames on every return, and with them the borrowed references.
    libav::FramePtr source(av_frame_alloc());
    libav::FramePtr target(av_frame_alloc());
    if (!source || !target) {
        return fail("нет памяти для преобразователя кадров");
    }
    source->format = AV_PIX_FMT_BGR0;
    source->width = static_cast<int>(input.width);
    source->height = static_cast<int>(input.height);
    source->data[0] = const_cast<uint8_t*>(input.buffer.data());
    source->linesize[0] = static_cast<int>(input.stride);
    // Without a buffer reference the scaler would not treat the planes as the frame's own: it
    // would copy the source, and give the target new memory instead of filling the caller's.
    source->buf[0] = borrow(input.buffer.data(), input.stride * input.height);
    target->format = AV_PIX_FMT_NV12;
    target->width = static_cast<int>(output.width);
    target->height = static_cast<int>(output.height);
    target->data[0] = output.y;
    target->linesize[0] = static_cast<int>(output.y_stride);
    target->data[1] = output.uv;
    target->linesize[1] = static_cast<int>(output.uv_stride);
    target->buf[0] = borrow(output.y, output.y_stride * output.height);
    // NV12 has one chroma row for two luma rows, rounded up: 1080 rows need 540, 1081 need 541.
    target->buf[1] = borrow(output.uv, output.uv_stride * ((output.height + 1) / 2));
    if (!source->buf[0] || !target->buf[0] || !target->buf[1]) {
        return fail("нет памяти для преобразователя кадров");
    }
    SwsContext* sws = impl_->sws.get();
    if (first_row == 0 && rows >= output.height) {
        if (int result = sws_scale_frame(sws, target.get(), source.get()); result < 0) {
            return failf("преобразование кадра: {}", av_error_text(result));
        }
        return {};
    }
    // The scaler computes each output row from the whole input, so a band of them comes out
    // as in a whole conversion; it takes bands only at its own alignment.
    const uint32_t align = std::max(sws_receive_slice_alignment(sws), 2u);
    // Clamping comes first, and the sum is taken in 64 bits, so a huge row count cannot wrap
    // round.
    const uint64_t first = std::min(first_row, output.height);
    const uint64_t last = std::min<uint64_t>(first + rows, output.height);
    // Rounds the start down and the end up. With an alignment of 2, first_row 5 and rows 4 cover
    // rows 5 to 8 and become start 4, end 10. The end is cut at the picture's height, so the last
    // band may be shorter than the alignment.
    const auto start = static_cast<uint32_t>(first / align * align);
    const auto end = static_cast<uint32_t>(
        std::min<uint64_t>((last + align - 1) / align * align, output.height));
    if (end <= start) {
        return {};
    }
    int result = sws_frame_start(sws, target.get(), source.get());
    if (result >= 0) {
        // The whole input is offered although few rows are taken, because scaling may need input
        // rows outside the band.
        result = sws_send_slice(sws, 0, input.height);
    }
    if (result >= 0) {
        result = sws_receive_slice(sws, start, end - start);
    }
    // Also runs after a failed step: it drops the scaler's own references to the frames, which
    // must not outlast the caller's planes.
    sws_frame_end(sws);
    if (result < 0) {
        return failf("преобразование кадра: {}", av_error_text(result));
    }
    return {};
}

// The output is resized to fit, so only the direction and the input size can be refused.
Status VideoConverter::convert(const Nv12Image& input, BgraImage& output) {
    QV_TRY(check_sizes(Direction::Nv12ToBgra, input.width, input.height, output_width_,
                       output_height_));
    // Must precede taking the buffer's address, which resizing may change.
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
