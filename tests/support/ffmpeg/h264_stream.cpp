#include "support/ffmpeg/h264_stream.h"

#include <chrono>

#include "os/ffmpeg/video_converter.h"

namespace quorvane::test {

Result<std::vector<os::EncodedUnit>> encode_two_colour_stream(uint32_t width, uint32_t height,
                                                              size_t count, Bgr left, Bgr right) {
    using namespace std::chrono_literals;
    auto encoder = QV_TRY(os::open_h264_encoder("libx264", {width, height, 30, 2000000}));
    auto converter = QV_TRY(os::VideoConverter::create(os::VideoConverter::Direction::BgraToNv12,
                                                       width, height, width, height));
    os::BgraImage image;
    image.resize(width, height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const Bgr& colour = x < width / 2 ? left : right;
            uint8_t* pixel = image.pixel(x, y);
            pixel[0] = colour.blue;
            pixel[1] = colour.green;
            pixel[2] = colour.red;
            pixel[3] = 0;
        }
    }
    std::vector<os::EncodedUnit> units;
    size_t submitted = 0;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (units.size() < count) {
        auto event = QV_TRY(encoder->next_event(deadline));
        if (!event) {
            return fail("кодер не ответил за 30 с");
        }
        switch (event->kind) {
            case os::EncoderEvent::Kind::NeedInput: {
                if (submitted == count) {
                    break;
                }
                size_t slot = submitted % os::kEncoderInputSlots;
                os::Nv12Planes planes = QV_TRY(encoder->input_slot(slot));
                QV_TRY(converter.convert(image, planes));
                QV_TRY(encoder->submit(slot, 1000000 + submitted * 33333, submitted == 0));
                ++submitted;
                break;
            }
            case os::EncoderEvent::Kind::HaveOutput:
                units.push_back(std::move(event->unit));
                break;
            case os::EncoderEvent::Kind::Error:
                return failf("кодер: {}", event->detail);
        }
    }
    return units;
}

}  // namespace quorvane::test
