// The FFmpeg functions this folder calls, each passing its call on to the function of the same
// name in the libraries that libav_library.cpp opens. The headers declare every one of them,
// so a forwarder whose parameters differ from FFmpeg's does not compile.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>

#include "os/ffmpeg/libav_library.h"

// Defines `name` with `parameters`; its first call looks the real function up.
#define QV_LIBAV_FORWARD(result, name, parameters, arguments) \
    QV_LAZY_FORWARD(quorvane::os::libav_libraries(), result, name, parameters, arguments)

// libavutil
QV_LIBAV_FORWARD(AVBufferRef*, av_buffer_create,
                 (uint8_t * data, size_t size, void (*free)(void* opaque, uint8_t* data),
                  void* opaque, int flags),
                 (data, size, free, opaque, flags))
QV_LIBAV_FORWARD(AVBufferRef*, av_buffer_ref, (const AVBufferRef* buf), (buf))
QV_LIBAV_FORWARD(void, av_buffer_unref, (AVBufferRef * *buf), (buf))
QV_LIBAV_FORWARD(void, av_dict_free, (AVDictionary * *m), (m))
QV_LIBAV_FORWARD(int, av_dict_set,
                 (AVDictionary * *pm, const char* key, const char* value, int flags),
                 (pm, key, value, flags))
QV_LIBAV_FORWARD(AVFrame*, av_frame_alloc, (void), ())
QV_LIBAV_FORWARD(void, av_frame_free, (AVFrame * *frame), (frame))
QV_LIBAV_FORWARD(int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))
QV_LIBAV_FORWARD(int, av_frame_make_writable, (AVFrame * frame), (frame))
QV_LIBAV_FORWARD(AVFrameSideData*, av_frame_new_side_data,
                 (AVFrame * frame, enum AVFrameSideDataType type, size_t size), (frame, type, size))
QV_LIBAV_FORWARD(void, av_frame_remove_side_data, (AVFrame * frame, enum AVFrameSideDataType type),
                 (frame, type))
QV_LIBAV_FORWARD(void, av_frame_unref, (AVFrame * frame), (frame))
QV_LIBAV_FORWARD(int, av_hwdevice_ctx_create,
                 (AVBufferRef * *device_ctx, enum AVHWDeviceType type, const char* device,
                  AVDictionary* opts, int flags),
                 (device_ctx, type, device, opts, flags))
QV_LIBAV_FORWARD(AVBufferRef*, av_hwframe_ctx_alloc, (AVBufferRef * device_ctx), (device_ctx))
QV_LIBAV_FORWARD(int, av_hwframe_ctx_init, (AVBufferRef * ref), (ref))
QV_LIBAV_FORWARD(int, av_hwframe_get_buffer, (AVBufferRef * hwframe_ctx, AVFrame* frame, int flags),
                 (hwframe_ctx, frame, flags))
QV_LIBAV_FORWARD(int, av_hwframe_transfer_data, (AVFrame * dst, const AVFrame* src, int flags),
                 (dst, src, flags))
QV_LIBAV_FORWARD(void, av_log_format_line,
                 (void* ptr, int level, const char* fmt, va_list vl, char* line, int line_size,
                  int* print_prefix),
                 (ptr, level, fmt, vl, line, line_size, print_prefix))
QV_LIBAV_FORWARD(void, av_log_set_callback, (void (*callback)(void*, int, const char*, va_list)),
                 (callback))
QV_LIBAV_FORWARD(void, av_log_set_level, (int level), (level))
QV_LIBAV_FORWARD(int, av_opt_set_int, (void* obj, const char* name, int64_t val, int search_flags),
                 (obj, name, val, search_flags))
QV_LIBAV_FORWARD(int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
                 (errnum, errbuf, errbuf_size))

// libavcodec
QV_LIBAV_FORWARD(AVPacket*, av_packet_alloc, (void), ())
QV_LIBAV_FORWARD(void, av_packet_free, (AVPacket * *pkt), (pkt))
QV_LIBAV_FORWARD(void, av_packet_unref, (AVPacket * pkt), (pkt))
QV_LIBAV_FORWARD(uint8_t*, av_packet_get_side_data,
                 (const AVPacket* pkt, enum AVPacketSideDataType type, size_t* size),
                 (pkt, type, size))
QV_LIBAV_FORWARD(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
QV_LIBAV_FORWARD(const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
QV_LIBAV_FORWARD(const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))
QV_LIBAV_FORWARD(void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
QV_LIBAV_FORWARD(int, avcodec_open2,
                 (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
                 (avctx, codec, options))
QV_LIBAV_FORWARD(int, avcodec_receive_frame, (AVCodecContext * avctx, AVFrame* frame),
                 (avctx, frame))
QV_LIBAV_FORWARD(int, avcodec_receive_packet, (AVCodecContext * avctx, AVPacket* avpkt),
                 (avctx, avpkt))
QV_LIBAV_FORWARD(int, avcodec_send_frame, (AVCodecContext * avctx, const AVFrame* frame),
                 (avctx, frame))
QV_LIBAV_FORWARD(int, avcodec_send_packet, (AVCodecContext * avctx, const AVPacket* avpkt),
                 (avctx, avpkt))

// libswscale
QV_LIBAV_FORWARD(struct SwsContext*, sws_alloc_context, (void), ())
QV_LIBAV_FORWARD(void, sws_freeContext, (struct SwsContext * swsContext), (swsContext))
QV_LIBAV_FORWARD(const int*, sws_getCoefficients, (int colorspace), (colorspace))
QV_LIBAV_FORWARD(int, sws_init_context,
                 (struct SwsContext * sws_context, SwsFilter* srcFilter, SwsFilter* dstFilter),
                 (sws_context, srcFilter, dstFilter))
QV_LIBAV_FORWARD(int, sws_scale,
                 (struct SwsContext * c, const uint8_t* const srcSlice[], const int srcStride[],
                  int srcSliceY, int srcSliceH, uint8_t* const dst[], const int dstStride[]),
                 (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
QV_LIBAV_FORWARD(int, sws_scale_frame, (struct SwsContext * c, AVFrame* dst, const AVFrame* src),
                 (c, dst, src))
QV_LIBAV_FORWARD(int, sws_frame_start, (struct SwsContext * c, AVFrame* dst, const AVFrame* src),
                 (c, dst, src))
QV_LIBAV_FORWARD(void, sws_frame_end, (struct SwsContext * c), (c))
QV_LIBAV_FORWARD(int, sws_send_slice,
                 (struct SwsContext * c, unsigned int slice_start, unsigned int slice_height),
                 (c, slice_start, slice_height))
QV_LIBAV_FORWARD(int, sws_receive_slice,
                 (struct SwsContext * c, unsigned int slice_start, unsigned int slice_height),
                 (c, slice_start, slice_height))
QV_LIBAV_FORWARD(unsigned int, sws_receive_slice_alignment, (const struct SwsContext* c), (c))
QV_LIBAV_FORWARD(int, sws_setColorspaceDetails,
                 (struct SwsContext * c, const int inv_table[4], int srcRange, const int table[4],
                  int dstRange, int brightness, int contrast, int saturation),
                 (c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation))
