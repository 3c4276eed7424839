/*
 * Drives an event-based H.264 codec one picture at a time. Opening tries the candidates in turn
 * and pairs the codec with a converter from source to encode size. Each picture then waits for an
 * input request, is converted into a codec slot, submitted, and remembered as owed until its unit
 * comes out. Every codec event passes through read_encoder_output, which keeps the input credit
 * and matches units to owed pictures. A focus or bitrate for a single picture must be set before
 * the encode_frame call that it concerns.
 */
#include "desktop/encoder/h264_encoder.h"
#include "common/latency_trace.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "os/video_h264_nal.h"

namespace quorvane::encoder {
namespace {

using Clock = std::chrono::steady_clock;
using capture::log_line;

// Both limits cover a whole wait, not each event. Running out of the input wait is an error;
// running out of the output wait only means the unit comes later.
constexpr auto kInputWait = std::chrono::milliseconds(500);
constexpr auto kOutputWait = std::chrono::milliseconds(100);
constexpr char kTarget[] = "quorvane::win::encoder";

// Stamps `output` with the owed picture the codec says it encodes (by its submitted time), or
// with the oldest when the codec says nothing that matches: one picture in, one unit out, in
// order. Pictures owed before it were skipped by the codec and are owed no more.
void stamp(H264Encoder& encoder, uint64_t time_us, EncoderOutput& output) {
    auto& owed = encoder.owed;
    auto found = std::find_if(owed.begin(), owed.end(), [&](const OwedPicture& picture) {
        return picture.capture_us == time_us;
    });
    // With pictures owed at times 10, 20 and 30, a unit for 20 takes the second and drops the
    // first two, leaving 30. A time that matches nothing takes 10. With nothing owed, the output
    // keeps its default stamp.
    if (found == owed.end()) {
        found = owed.begin();
    }
    if (found == owed.end()) {
        return;
    }
    output.picture = found->picture;
    output.capture_us = found->capture_us;
    output.since_us = found->since_us;
    output.told_bits = found->told_bits;
    owed.erase(owed.begin(), found + 1);
}

// Converts `input` into the codec's input `planes`. A focused picture differs from the picture
// before only within its focus (a caret's blink on a still page): only the focus's rows are
// converted, into the copy of the picture before, which then goes to the codec whole: the whole
// screen's conversion was a third of what the host spent on each blink.
Status convert_picture(H264Encoder& encoder, const os::BgraImage& input,
                       const os::Nv12Planes& planes) {
    // Taken out at once, so a focus serves one picture and cannot leak into the next, even when
    // the conversion fails.
    const std::optional<os::PictureArea> focus = std::exchange(encoder.focus, std::nullopt);
    // A failed conversion leaves no copy to build on.
    const bool before = std::exchange(encoder.has_focused_before, false);
    if (focus && before) {
        QV_TRY(encoder.converter.convert_rows(input, encoder.focused_before.planes(), focus->top,
                                              focus->height));
        os::copy_planes(encoder.focused_before.planes(), planes);
        encoder.has_focused_before = true;
        return {};
    }
    // Reached without a focus, or with one but no copy to build on. A focused picture saves its
    // full conversion so that the next can redo only some rows; an unfocused one leaves the copy
    // marked unusable, since it would no longer match the last picture.
    QV_TRY(encoder.converter.convert(input, planes));
    encoder.has_focused_before = focus.has_value();
    if (focus) {
        encoder.focused_before.resize(planes.width, planes.height);
        os::copy_planes(planes, encoder.focused_before.planes());
    }
    return {};
}

}  // namespace

CodecSource libav_codecs() {
    return {os::h264_encoder_candidates, os::open_h264_encoder};
}

Result<H264Encoder> configure_h264_encoder(const CodecSource& codecs, const std::string& name,
                                           uint32_t source_width, uint32_t source_height,
                                           uint32_t width, uint32_t height, uint32_t fps,
                                           uint32_t bitrate) {
    // The codec works at the encode size only; the converter does the scaling from the source
    // size.
    auto codec = QV_TRY(codecs.open(name, {width, height, fps, bitrate}));
    auto converter = QV_TRY(os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12,
                                                       source_width, source_height, width, height));
    H264Encoder encoder{std::move(codec), name.empty() ? kEncoderDefaultName : name,
                        std::move(converter)};
    encoder.source_width = source_width;
    encoder.source_height = source_height;
    encoder.width = width;
    encoder.height = height;
    encoder.fps = fps;
    encoder.bitrate = bitrate;
    return encoder;
}

Result<H264Encoder> find_h264_encoder(const CodecSource& codecs, const std::string& device_name,
                                      uint32_t source_width, uint32_t source_height, uint32_t width,
                                      uint32_t height, uint32_t fps, uint32_t bitrate,
                                      const CaptureLog& log) {
    auto candidates = codecs.candidates();
    if (candidates.empty()) {
        return failf("на «{}» нет аппаратного кодера H.264", device_name);
    }
    // The candidate list is not empty here, so this holds a real failure whenever the loop ends
    // without returning.
    Error last;
    for (const auto& candidate : candidates) {
        // The substitute name is for the log; the codec is still opened by the candidate's own,
        // possibly empty, name.
        const std::string name = candidate.empty() ? kEncoderDefaultName : candidate;
        auto encoder = configure_h264_encoder(codecs, candidate, source_width, source_height, width,
                                              height, fps, bitrate);
        if (encoder) {
            log_line(log, LogLevel::Info, kTarget,
                     fmt::format("кодер: {}, {}x{}@{}, {:.1f} Мбит/с", name, width, height, fps,
                                 bitrate / 1000000.0));
            return encoder;
        }
        log_line(log, LogLevel::Warn, kTarget,
                 fmt::format("кодер «{}» не запустился: {}", name, encoder.error().full()));
        last = std::move(encoder).error();
    }
    return fail(std::move(last));
}

void set_encoder_bitrate(H264Encoder& encoder, uint32_t bitrate, const CaptureLog& log) {
    auto status = encoder.codec->set_bitrate(bitrate);
    if (status) {
        // Recorded only once the codec accepts it, because encode_frame works out each picture's
        // bit share from this value.
        encoder.bitrate = bitrate;
    } else {
        log_line(log, LogLevel::Debug, kTarget,
                 fmt::format("кодер не меняет битрейт на ходу: {}", status.error().full()));
    }
}

bool set_picture_focus(H264Encoder& encoder, const os::PictureArea& area) {
    constexpr uint32_t kBlock = 16;
    // A zero source size would divide by zero in the scaling below.
    if (encoder.source_width == 0 || encoder.source_height == 0 || area.empty()) {
        return false;
    }
    // To the encoder's picture, widened by a block on each side (the codec's filters and
    // motion reach across block edges) and to whole blocks.
    auto scaled = [](uint32_t at, uint32_t from, uint32_t to) {
        // The product is taken in 64 bits, since two 32-bit factors can overflow before the
        // division.
        return static_cast<uint32_t>(uint64_t{at} * to / from);
    };
    // Example: from 1920x1080 to 1280x720, an area at 300,150 of 3x30 scales to 200..202 by
    // 100..120. That is column 12 and rows 6 to 7; with one block of margin, columns 11 to 13 and
    // rows 5 to 8, so the result is 176,80 of 48x64.
    const uint32_t left = scaled(area.left, encoder.source_width, encoder.width) / kBlock;
    const uint32_t top = scaled(area.top, encoder.source_height, encoder.height) / kBlock;
    const uint32_t right_edge = scaled(area.left + area.width, encoder.source_width, encoder.width);
    const uint32_t bottom_edge =
        scaled(area.top + area.height, encoder.source_height, encoder.height);
    // Rounded up so that a partial last block counts: a height of 1080 has 68 rows. These totals
    // also cap the margin at the right and bottom edges.
    const uint32_t columns = (encoder.width + kBlock - 1) / kBlock;
    const uint32_t rows = (encoder.height + kBlock - 1) / kBlock;
    const uint32_t first_column = left > 0 ? left - 1 : 0;
    const uint32_t first_row = top > 0 ? top - 1 : 0;
    const uint32_t end_column = std::min((right_edge + kBlock - 1) / kBlock + 1, columns);
    const uint32_t end_row = std::min((bottom_edge + kBlock - 1) / kBlock + 1, rows);
    const os::PictureArea blocks{first_column * kBlock, first_row * kBlock,
                                 (end_column - first_column) * kBlock,
                                 (end_row - first_row) * kBlock};
    if (!encoder.codec->set_next_picture_focus(blocks)) {
        return false;
    }
    // Stored only after the codec agrees, so convert_picture never limits its work for a picture
    // that is coded evenly. It is kept in encode-size pixels, as the row conversion uses it.
    encoder.focus = blocks;
    return true;
}

void set_picture_bitrate(H264Encoder& encoder, uint32_t bitrate) {
    // Said once, by set_encoder_bitrate, for a codec that cannot.
    if (encoder.codec->set_next_picture_bitrate(bitrate)) {
        // Holds until the next successful submit, where encode_frame takes it and resets it to 0.
        encoder.picture_bitrate = bitrate;
    }
}

Status read_encoder_output(H264Encoder& encoder, os::EncoderEvent&& event,
                           std::vector<EncoderOutput>& out) {
    switch (event.kind) {
        case os::EncoderEvent::Kind::NeedInput:
            // Each request allows one submit; requests add up when several arrive before the next
            // picture.
            encoder.input_credit += 1;
            return {};
        case os::EncoderEvent::Kind::Error: {
            auto text = fmt::format("ошибка кодера: 0x{:08X}", static_cast<uint32_t>(event.status));
            if (event.detail.empty()) {
                return fail(std::move(text));
            }
            return fail(Error(std::move(event.detail)).context(std::move(text)));
        }
        case os::EncoderEvent::Kind::HaveOutput:
            break;
    }
    EncoderOutput output{std::move(event.unit.data), event.unit.keyframe};
    output.quantiser = event.unit.quantiser;
    stamp(encoder, event.unit.time_us, output);
    // A keyframe must be decodable on its own: put the parameter sets in
    // front when the codec left them out.
    if (output.keyframe && !os::has_sequence_parameter_set(output.data)) {
        // Fetched from the codec on first need and reused for later keyframes.
        if (encoder.sequence_header.empty()) {
            encoder.sequence_header = encoder.codec->sequence_header();
        }
        output.data.insert(output.data.begin(), encoder.sequence_header.begin(),
                           encoder.sequence_header.end());
    }
    out.push_back(std::move(output));
    return {};
}

Result<std::vector<EncoderOutput>> encode_frame(H264Encoder& encoder, const os::BgraImage& input,
                                                uint64_t capture_us, uint64_t since_us,
                                                bool keyframe) {
    std::vector<EncoderOutput> outputs;
    // Fixed before the loop, so a stream of other events cannot extend the wait.
    const auto input_deadline = Clock::now() + kInputWait;
    while (encoder.input_credit == 0) {
        auto event = encoder.codec->next_event(input_deadline);
        if (!event || !event->has_value()) {
            return fail("кодер перестал принимать кадры");
        }
        // Units that finish during this wait are kept and returned with this call, which then
        // skips the output wait below.
        QV_TRY(read_encoder_output(encoder, std::move(**event), outputs));
    }

    const size_t slot = encoder.next_slot;
    encoder.next_slot = (encoder.next_slot + 1) % os::kEncoderInputSlots;
    auto planes = QV_TRY(encoder.codec->input_slot(slot));
    // The slot must hold the finished picture before submit hands it to the codec.
    QV_TRY(convert_picture(encoder, input, planes));
    latency::mark(capture_us, latency::Stage::Converted);
    QV_TRY_CTX(encoder.codec->submit(slot, capture_us, keyframe), "ProcessInput");
    // Credit is spent and the picture recorded as owed only after a successful submit, so a failed
    // one leaves no owed entry for a later unit to match.
    encoder.input_credit -= 1;
    const uint32_t told = std::exchange(encoder.picture_bitrate, 0);
    // Without a bitrate of its own the picture counts at the running one, and its own is capped at
    // a multiple of that. At 6,000,000 bits per second and 60 frames per second the share is
    // 100,000 bits. The max avoids dividing by a zero frame rate.
    const uint64_t told_rate = std::min<uint64_t>(
        told != 0 ? told : encoder.bitrate, uint64_t{encoder.bitrate} * os::kMostPictureRateFactor);
    encoder.owed.push_back(
        {++encoder.pictures, capture_us, since_us, told_rate / std::max<uint32_t>(encoder.fps, 1)});

    // Waits only when nothing is ready yet. A codec that runs one picture behind has usually
    // delivered the previous unit above, so it does not cost this wait each time.
    if (outputs.empty()) {
        const auto output_deadline = Clock::now() + kOutputWait;
        while (outputs.empty()) {
            auto event = encoder.codec->next_event(output_deadline);
            if (!event) {
                return fail("кодер остановился");
            }
            if (!event->has_value()) {
                break;  // the unit comes with a later call
            }
            QV_TRY(read_encoder_output(encoder, std::move(**event), outputs));
        }
    }
    return outputs;
}

Result<std::vector<EncoderOutput>> take_late_output(H264Encoder& encoder) {
    std::vector<EncoderOutput> outputs;
    while (!encoder.owed.empty()) {
        // A deadline of now makes this a poll. Input requests met on the way still add credit for
        // the next encode_frame.
        auto event = encoder.codec->next_event(Clock::now());
        if (!event) {
            return fail("кодер остановился");
        }
        if (!event->has_value()) {
            break;
        }
        QV_TRY(read_encoder_output(encoder, std::move(**event), outputs));
    }
    return outputs;
}

}  // namespace quorvane::encoder
