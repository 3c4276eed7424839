// Per-picture cost of the host's video path at 1080p: BGRA to NV12 conversion
// (same size and scaled to 720p), encoding with libx264 at its low-latency
// settings, and decoding on the viewer's side.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "os/ffmpeg/decoder_h264.h"
#include "os/ffmpeg/encoder_h264.h"
#include "os/ffmpeg/video_converter.h"

namespace {

using namespace quorvane::os;
using Clock = std::chrono::steady_clock;

// convert_ms and main both build converters for sources of exactly this size, so the test pictures
// have to be painted at it too.
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kFrames = 120;

// A desktop-like picture: a gradient with a block of fine detail that moves
// with every frame, so each frame has a changed region to encode.
void paint(BgraImage& image, int frame) {
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < image.width; ++x, p += 4) {
            p[0] = static_cast<uint8_t>(x / 8);
            p[1] = static_cast<uint8_t>(y / 5);
            p[2] = 128;
            p[3] = 0;
        }
    }
    // The remainder keeps the 400 by 300 block inside the picture, which must therefore be wider
    // than 400 and higher than 300. At 1080p, frame 7 puts the block at left 91, top 49.
    const uint32_t left = static_cast<uint32_t>(frame * 13) % (image.width - 400);
    const uint32_t top = static_cast<uint32_t>(frame * 7) % (image.height - 300);
    for (uint32_t y = top; y < top + 300; ++y) {
        uint8_t* p = image.pixel(left, y);
        for (uint32_t x = 0; x < 400; ++x, p += 4) {
            // Dark slanted stripes, one step in five, each step 3 pixels wide. Adding the frame
            // number shifts the pattern inside the block, so its detail changes as well as its
            // place.
            const uint8_t v = ((x / 3 + y / 2 + frame) % 5 == 0) ? 0 : 255;
            p[0] = p[1] = p[2] = v;
        }
    }
}

// Average over count items; a count of 1 gives the plain elapsed time.
double ms_since(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

// The width and height are those of the target only. A converter that cannot be created gives -1,
// which main prints as the figure and then carries on.
double convert_ms(const std::vector<BgraImage>& pictures, uint32_t width, uint32_t height) {
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, kWidth, kHeight,
                                            width, height);
    if (!converter) {
        std::fprintf(stderr, "%s\n", converter.error().full().c_str());
        return -1;
    }
    Nv12Image nv12;
    nv12.resize(width, height);
    for (const auto& picture : pictures) {  // warm-up
        (void)converter->convert(picture, nv12.planes());
    }
    auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        (void)converter->convert(pictures[size_t(i) % pictures.size()], nv12.planes());
    }
    return ms_since(start, kFrames);
}

}  // namespace

int main() {
    // Painted before any timing starts and then reused in turn, so frame 8 shows picture 0 again
    // and the block jumps back to the corner.
    std::vector<BgraImage> pictures(8);
    for (size_t i = 0; i < pictures.size(); ++i) {
        pictures[i].resize(kWidth, kHeight);
        paint(pictures[i], static_cast<int>(i));
    }
    std::printf("bgra_to_nv12_1080p: %.2f ms\n", convert_ms(pictures, kWidth, kHeight));
    std::printf("bgra_to_nv12_1080p_to_720p: %.2f ms\n", convert_ms(pictures, 1280, 720));

    auto opened = open_h264_encoder("libx264", {kWidth, kHeight, 60, 12000000});
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().full().c_str());
        return 1;
    }
    VideoEncoder& encoder = **opened;
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, kWidth, kHeight,
                                            kWidth, kHeight);
    auto decoder = create_h264_decoder();
    if (!converter || !decoder) {
        return 1;
    }

    // Waits for an event; counts input requests and collects access units.
    int credit = 0;
    std::optional<EncodedUnit> unit;
    // Handles one event per call. A failed wait, no event by the 10 s deadline or an encoder error
    // ends the whole process, so the loops below cannot spin forever.
    auto pump = [&] {
        auto event = encoder.next_event(Clock::now() + std::chrono::seconds(10));
        if (!event || !event->has_value() || (*event)->kind == EncoderEvent::Kind::Error) {
            std::fprintf(stderr, "encoder failed\n");
            std::exit(1);
        }
        if ((*event)->kind == EncoderEvent::Kind::NeedInput) {
            ++credit;
        } else {
            unit = std::move((*event)->unit);
        }
    };

    double encode_total = 0;
    double decode_total = 0;
    size_t bytes = 0;
    std::vector<DecodedFrame> frames;
    for (int i = 0; i < kFrames; ++i) {
        while (credit == 0) {
            pump();
        }
        // The conversion into the slot comes before the clock starts, so the encoding figure
        // leaves it out.
        auto planes = encoder.input_slot(size_t(i) % kEncoderInputSlots);
        (void)converter->convert(pictures[size_t(i) % pictures.size()], *planes);
        auto start = Clock::now();
        (void)encoder.submit(size_t(i) % kEncoderInputSlots, uint64_t(i) * 16667, i == 0);
        --credit;
        // Cleared so that the wait below ends on a unit received after this submit, not on the
        // previous frame's.
        unit.reset();
        // Input requests arriving during this wait raise credit, and the next frame spends them
        // without waiting.
        while (!unit) {
            pump();
        }
        encode_total += ms_since(start, 1);
        bytes += unit->data.size();

        start = Clock::now();
        frames.clear();
        (void)decoder->feed(unit->data, uint64_t(i), frames);
        decode_total += ms_since(start, 1);
        // Images go back to the decoder after its time has been taken, so recycling is not
        // counted.
        for (auto& frame : frames) {
            decoder->recycle(std::move(frame.image));
        }
    }
    std::printf("x264_encode_1080p: %.2f ms\n", encode_total / kFrames);
    // Mean size of one access unit: 2,457,600 bytes over 120 frames would print 20.0 KiB.
    std::printf("x264_unit_size_1080p: %.1f KiB\n", double(bytes) / kFrames / 1024.0);
    std::printf("h264_decode_1080p: %.2f ms\n", decode_total / kFrames);
    return 0;
}
