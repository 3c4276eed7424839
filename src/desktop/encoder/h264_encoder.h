// The host's H.264 encoder: finds a codec that opens (hardware first,
// software last), converts each captured picture to the encode size, feeds it
// when the codec asks for input, and collects the access units it produces.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/capture/capture_log.h"
#include "os/ffmpeg/encoder_h264.h"
#include "os/ffmpeg/video_converter.h"
#include "os/video_image.h"

namespace quorvane::encoder {

using capture::CaptureLog;
using capture::process_log;

// Name shown for an encoder that has none of its own.
inline constexpr char kEncoderDefaultName[] = "кодер";

// Where codecs come from: libavcodec in the program, fakes in tests.
struct CodecSource {
    std::function<std::vector<std::string>()> candidates;
    std::function<Result<std::unique_ptr<os::VideoEncoder>>(const std::string& name,
                                                            const os::EncoderSettings&)>
        open;
};
CodecSource libav_codecs();

// One encoded access unit, stamped with the picture it encodes: a codec that hands a unit
// out late, with the next picture's, must not lend it that picture's time.
struct EncoderOutput {
    std::vector<uint8_t> data;  // Annex B
    bool keyframe = false;
    uint64_t picture = 0;     // its picture's number: 1 for this encoder's first
    uint64_t capture_us = 0;  // its picture's capture time
    uint64_t since_us = 0;    // what its encode time counts from
    // The codec's quantiser for the picture, -1 when it does not say; and the share of a second
    // of the rate the picture was told, in bits: what the unit could have spent.
    int quantiser = -1;
    uint64_t told_bits = 0;
};

// A picture handed to the codec whose unit has not come out yet.
struct OwedPicture {
    uint64_t picture = 0;
    uint64_t capture_us = 0;
    uint64_t since_us = 0;
    uint64_t told_bits = 0;
};

struct H264Encoder {
    std::unique_ptr<os::VideoEncoder> codec;
    std::string name;
    os::VideoConverter converter;  // source size to picture size, BGRA to NV12
    std::vector<uint8_t> sequence_header;
    size_t next_slot = 0;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t input_credit = 0;     // input requests not yet answered
    uint64_t pictures = 0;         // pictures handed in
    std::deque<OwedPicture> owed;  // oldest first
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate = 0;          // the running one
    uint32_t picture_bitrate = 0;  // the next picture's own, 0 for none
    // The next picture's focus (the codec's blocks), set by set_picture_focus.
    std::optional<os::PictureArea> focus;
    // The picture handed to the codec last, kept while pictures come focused: the next one
    // differs from it only within its focus, and only that is converted again.
    os::Nv12Image focused_before;
    bool has_focused_before = false;
};

// Tries every candidate in order; logs the one that opened, warns about each
// that did not, and fails with the last failure. `device_name` names where
// the pictures come from in the error when there is no encoder at all.
Result<H264Encoder> find_h264_encoder(const CodecSource& codecs, const std::string& device_name,
                                      uint32_t source_width, uint32_t source_height, uint32_t width,
                                      uint32_t height, uint32_t fps, uint32_t bitrate,
                                      const CaptureLog& log = process_log());

Result<H264Encoder> configure_h264_encoder(const CodecSource& codecs, const std::string& name,
                                           uint32_t source_width, uint32_t source_height,
                                           uint32_t width, uint32_t height, uint32_t fps,
                                           uint32_t bitrate);

// A codec that cannot change its bitrate while running keeps the old one.
void set_encoder_bitrate(H264Encoder& encoder, uint32_t bitrate,
                         const CaptureLog& log = process_log());

// The bitrate for the next picture alone (os::VideoEncoder::set_next_picture_bitrate); a codec
// that cannot change its bitrate while running encodes it at the running one.
void set_picture_bitrate(H264Encoder& encoder, uint32_t bitrate);

// Codes the next picture coarser outside `area` (source size; os::VideoEncoder::
// set_next_picture_focus): the area is widened to whole blocks of the encoder's picture. The
// unit's quantiser is that of its focus. False when the codec cannot: the picture is coded
// evenly.
bool set_picture_focus(H264Encoder& encoder, const os::PictureArea& area);

// Encodes one captured picture (source size), taken at `capture_us`, whose encode time counts
// from `since_us`. Returns the access units that are ready, oldest first, each stamped with
// its own picture; possibly none when the codec is late (they come with a later call).
Result<std::vector<EncoderOutput>> encode_frame(H264Encoder& encoder, const os::BgraImage& input,
                                                uint64_t capture_us, uint64_t since_us,
                                                bool keyframe);

// The units a late codec finished since the last call, without waiting: a
// picture that is not followed by another (a still screen) still reaches the
// viewer. Returns at once when no unit is owed.
Result<std::vector<EncoderOutput>> take_late_output(H264Encoder& encoder);

// Handles one event of the codec thread, appending a finished unit to `out`.
Status read_encoder_output(H264Encoder& encoder, os::EncoderEvent&& event,
                           std::vector<EncoderOutput>& out);

}  // namespace quorvane::encoder
