// H.264 encoders of libavcodec behind an event interface: the caller fills
// one of three NV12 input slots, submits it, and reads events from the thread
// that feeds and drains the codec ("encoder-events"): a request for the next
// picture, an encoded access unit, or an error.
//
// Every encoder is set up for low latency: no B-frames, no lookahead, one
// picture in, one access unit out; constant bitrate with a buffer of 1.5
// frames; a keyframe on request is an IDR picture preceded by its SPS and
// PPS; output is an Annex B byte stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "os/video_image.h"

namespace quorvane::os {

struct EncoderSettings {
    uint32_t width = 0;  // picture size, even
    uint32_t height = 0;
    uint32_t fps = 0;      // nominal frame rate
    uint32_t bitrate = 0;  // bit/s
};

struct EncodedUnit {
    std::vector<uint8_t> data;  // one access unit, Annex B
    bool keyframe = false;
    uint64_t time_us = 0;  // the time its picture was submitted with
    // The quantiser the codec chose for the picture (lower is finer); -1 when the codec
    // does not say.
    int quantiser = -1;
};

struct EncoderEvent {
    enum class Kind { NeedInput, HaveOutput, Error };
    Kind kind = Kind::NeedInput;
    EncodedUnit unit;    // HaveOutput
    int32_t status = 0;  // Error: the codec's error code
    std::string detail;  // Error: its text
};

inline constexpr size_t kEncoderInputSlots = 3;

// The quantiser at which a page of text is sharp (about 48 dB on the viewer): libx264 codes
// nothing finer, and a unit coded at it, or finer by a codec that goes further, leaves nothing
// a refresh of the same picture would add. At 15 a dense page of small text settled at 40-42 dB,
// some of its rows below 40, and a fast link's desktop scene lost 8 dB against no floor at all;
// at 10 every blink of a caret on a sharp page cost the host a quarter more than at 12, and at
// 12 a fifth more than at 15.
inline constexpr int kSharpQuantiser = 12;

// The most a picture with a bitrate of its own is told, in times the running bitrate.
inline constexpr uint64_t kMostPictureRateFactor = 6;
// How much coarser a focused picture is coded outside its focus (set_next_picture_focus): at
// ten steps above what the viewer has there, the codec finds nothing worth sending, and those
// blocks are skipped.
inline constexpr int kUnfocusedQuantiserOffset = 10;

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    // The codec's name, e.g. "libx264" or "h264_vaapi".
    virtual const std::string& name() const = 0;
    // Writable planes of input slot `index` (< kEncoderInputSlots), of the
    // encoder's picture size.
    virtual Result<Nv12Planes> input_slot(size_t index) = 0;
    // Hands the picture in slot `index` to the codec. Call only after a
    // NeedInput event that has not been answered yet. The picture's unit
    // carries `time_us` back, however late it comes out.
    virtual Status submit(size_t index, uint64_t time_us, bool keyframe) = 0;
    // The next event, waiting at most until `deadline`; nullopt when none
    // came in time; an error of kind Closed once the codec thread has ended
    // and every event was read.
    virtual Result<std::optional<EncoderEvent>> next_event(
        std::chrono::steady_clock::time_point deadline) = 0;
    // The bitrate for the pictures submitted from now on; an error when this
    // codec cannot change it while running.
    virtual Status set_bitrate(uint32_t bitrate) = 0;
    // The bitrate for the next submitted picture alone, which aims its rate control at that
    // rate's share of a second: a picture after a pause may spend what the pause left
    // unused. Its unit stays within the larger of the running rate's buffer and two shares of
    // that rate; a rate above kMostPictureRateFactor times the running one counts as that. An
    // error when this codec cannot change its bitrate while running.
    virtual Status set_next_picture_bitrate(uint32_t bitrate) = 0;
    // Codes the next submitted picture coarser outside `area` (in the encoder's picture) by
    // kUnfocusedQuantiserOffset: a small change on a picture the viewer has sharp is coded
    // alone, and what is already sharp is left as it is instead of refined a little all over.
    // The unit's quantiser is that of the focus. An error when this codec cannot.
    virtual Status set_next_picture_focus(const PictureArea& area) {
        (void)area;
        return failf("{} не кодирует часть кадра отдельно", name());
    }
    // The last SPS and PPS the codec produced (Annex B); empty before the first.
    virtual std::vector<uint8_t> sequence_header() = 0;
};

// The private options codec `name` is opened with, in the order they are set:
// the low-latency set-up above in the codec's own words. Comparisons with
// other programs that use libavcodec take them from here.
std::vector<std::pair<std::string, std::string>> h264_codec_options(const std::string& name);

// The rate control's buffer in bits: 1.5 frames at the nominal rate. Every access unit
// fits it at the bitrate.
int h264_buffer_bits(uint32_t bitrate, uint32_t fps);

// libavcodec's H.264 encoders worth trying on this machine, in order: the
// hardware ones whose device is present, then "libx264".
std::vector<std::string> h264_encoder_candidates();

// Opens one candidate and starts its thread.
Result<std::unique_ptr<VideoEncoder>> open_h264_encoder(const std::string& name,
                                                        const EncoderSettings& settings);

}  // namespace quorvane::os
