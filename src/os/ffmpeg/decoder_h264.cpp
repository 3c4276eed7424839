/*
 * Turns H.264 access units into NV12 pictures through libavcodec and libswscale. Each feed sends
 * one unit and then drains the decoder, converting every ready picture into a buffer of its own
 * and appending it to the caller's list. The codec, the packet, the frame and the converter are
 * kept between calls, so calls on one decoder share state and must not overlap. Buffers handed
 * back through recycle are used again for later pictures.
 */
#include "os/ffmpeg/decoder_h264.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <optional>
#include <tuple>

#include "os/ffmpeg/video_sws.h"

#include "os/ffmpeg/libav_handles.h"
#include "os/ffmpeg/libav_library.h"

namespace quorvane::os {
namespace {

// Largest picture accepted from a stream (8192 × 8192): a stream that claims
// more is refused instead of allocating gigabytes.
constexpr int64_t kMaxPixels = int64_t{8192} * 8192;
// Picture buffers kept for reuse.
constexpr size_t kSparePictures = 4;

using libav::FreeCodec;
using libav::FreeFrame;
using libav::FreePacket;

}  // namespace

struct H264Decoder::Impl {
    std::unique_ptr<AVCodecContext, FreeCodec> codec;
    std::unique_ptr<AVFrame, FreeFrame> frame;
    std::unique_ptr<AVPacket, FreePacket> packet;
    // Conversion to NV12, remade when the stream's format or size changes.
    SwsPtr sws;
    // The -1 is no real pixel format, so the first picture cannot match.
    std::tuple<int, int, int, int> sws_key{-1, 0, 0, 0};  // format, width, height, range
    std::vector<Nv12Image> spare;

    // Makes sure `sws` fits this picture before decode_output converts it. A stream may change
    // size or format midway, so this runs for each picture and returns early while the key is
    // unchanged.
    Status select_output(const AVFrame& picture) {
        std::tuple<int, int, int, int> key{picture.format, picture.width, picture.height,
                                           picture.color_range};
        if (sws && key == sws_key) {
            return {};
        }
        // Dropped before the new one is made: if that fails, `sws` stays null and the next picture
        // tries again, whatever the key says.
        sws.reset();
        auto format = static_cast<AVPixelFormat>(picture.format);
        // The YUVJ formats mean full range by themselves, even when the range field does not say
        // so. The output side is told false, which keeps it at studio range.
        bool full_range = picture.color_range == AVCOL_RANGE_JPEG ||
                          format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                          format == AV_PIX_FMT_YUVJ444P;
        auto made = make_sws({format, picture.width, picture.height, full_range},
                             {AV_PIX_FMT_NV12, picture.width, picture.height, false});
        if (!made) {
            return fail(std::move(made).error().context("декодер не выдаёт NV12"));
        }
        sws = std::move(*made);
        sws_key = key;
        return {};
    }

    // An empty image is a valid answer: the caller resizes whatever it gets, so a spare of another
    // size will do as well.
    Nv12Image take_buffer() {
        if (spare.empty()) {
            return {};
        }
        Nv12Image image = std::move(spare.back());
        spare.pop_back();
        return image;
    }
};

// These members are defined here because destroying the unique_ptr needs the complete Impl, which
// the header only declares.
H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

Result<H264Decoder> create_h264_decoder() {
    QV_TRY(load_libav());
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return fail(
            Error("в libavcodec нет декодера h264").context("не найден декодер H.264 системы"));
    }
    quiet_libav_logs();
    auto impl = std::make_unique<H264Decoder::Impl>();
    impl->codec.reset(avcodec_alloc_context3(codec));
    impl->frame.reset(av_frame_alloc());
    impl->packet.reset(av_packet_alloc());
    if (!impl->codec || !impl->frame || !impl->packet) {
        return fail("нет памяти для декодера");
    }
    AVCodecContext* c = impl->codec.get();
    // A picture comes out as soon as its access unit went in: slice threads
    // only, never frame threads, which hold pictures back.
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads itself.
    c->thread_count = 0;
    // The limit is on width times height, not on either side.
    c->max_pixels = kMaxPixels;
    if (int r = avcodec_open2(c, codec, nullptr); r < 0) {
        return fail(Error(av_error_text(r)).context("avcodec_open2"));
    }
    return H264Decoder(std::move(impl));
}

Status H264Decoder::feed(std::span<const uint8_t> unit, uint64_t time_us,
                         std::vector<DecodedFrame>& out) {
    // A packet without data or size tells libavcodec that the stream has ended, and it would then
    // refuse further units.
    if (unit.empty()) {
        return fail(Error("пустой кадр").context("ProcessInput"));
    }
    AVPacket* packet = impl_->packet.get();
    av_packet_unref(packet);
    // The decoder copies a packet that it does not own.
    packet->data = const_cast<uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    // The time travels through the codec with the unit and comes back as the frame's pts, which
    // decode_output reads.
    packet->pts = static_cast<int64_t>(time_us);
    int r = avcodec_send_packet(impl_->codec.get(), packet);
    // EAGAIN means the unit was not taken because finished pictures are waiting. After draining
    // them it is offered once more; a second refusal is returned as an error.
    if (r == AVERROR(EAGAIN)) {
        QV_TRY(decode_output(out));
        r = avcodec_send_packet(impl_->codec.get(), packet);
    }
    // The packet is kept for the next call, but the bytes belong to the caller, so no pointer to
    // them may stay behind.
    packet->data = nullptr;
    packet->size = 0;
    if (r < 0) {
        return fail(Error(av_error_text(r)).context("ProcessInput"));
    }
    return decode_output(out);
}

Status H264Decoder::decode_output(std::vector<DecodedFrame>& out) {
    AVFrame* frame = impl_->frame.get();
    for (;;) {
        int r = avcodec_receive_frame(impl_->codec.get(), frame);
        // Both codes mean there is nothing more to take for now, which is the normal end of the
        // loop and no error.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return {};
        }
        if (r < 0) {
            return fail(Error(av_error_text(r)).context("ProcessOutput"));
        }
        auto status = impl_->select_output(*frame);
        if (!status) {
            av_frame_unref(frame);
            return status;
        }
        DecodedFrame decoded;
        decoded.image = impl_->take_buffer();
        decoded.image.resize(static_cast<uint32_t>(frame->width),
                             static_cast<uint32_t>(frame->height));
        decoded.time_us = static_cast<uint64_t>(frame->pts == AV_NOPTS_VALUE ? 0 : frame->pts);
        uint8_t* target[4] = {decoded.image.y(), decoded.image.uv(), nullptr, nullptr};
        const int target_stride[4] = {static_cast<int>(decoded.image.y_stride),
                                      static_cast<int>(decoded.image.uv_stride), 0, 0};
        // Converts all rows in one go, from the codec's planes and strides to those of the image.
        sws_scale(impl_->sws.get(), frame->data, frame->linesize, 0, frame->height, target,
                  target_stride);
        // The pixels have been copied by now, so the codec can have its buffer back.
        av_frame_unref(frame);
        out.push_back(std::move(decoded));
    }
}

// Once four spares are held, a further image is not moved from and stays with the caller.
void H264Decoder::recycle(Nv12Image&& image) {
    if (impl_->spare.size() < kSparePictures) {
        impl_->spare.push_back(std::move(image));
    }
}

}  // namespace quorvane::os
