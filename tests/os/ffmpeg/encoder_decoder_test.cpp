#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "os/ffmpeg/decoder_h264.h"
#include "os/ffmpeg/encoder_h264.h"
#include "os/ffmpeg/video_converter.h"
#include "os/picture_change.h"
#include "os/video_h264_nal.h"
#include "support/ffmpeg/h264_stream.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;
using Types = std::vector<uint8_t>;

// Drives a VideoEncoder the way the capture loop does: wait for a request for
// input, fill the next slot, submit, collect access units.
class Driver {
  public:
    explicit Driver(std::unique_ptr<VideoEncoder> encoder) : encoder_(std::move(encoder)) {}

    VideoEncoder& encoder() { return *encoder_; }

    // Encodes one picture painted by `paint` and returns its access unit.
    template <class Paint>
    EncodedUnit encode(uint64_t time_us, bool keyframe, Paint paint) {
        while (credit_ == 0) {
            pump();
        }
        size_t slot = next_slot_++ % kEncoderInputSlots;
        auto planes = encoder_->input_slot(slot);
        EXPECT_TRUE(planes);
        paint(*planes);
        EXPECT_TRUE(encoder_->submit(slot, time_us, keyframe));
        credit_ -= 1;
        while (units_.empty()) {
            pump();
        }
        EncodedUnit unit = std::move(units_.front());
        units_.erase(units_.begin());
        return unit;
    }

  private:
    void pump() {
        auto event = encoder_->next_event(std::chrono::steady_clock::now() + 120s);
        ASSERT_TRUE(event) << event.error().full();
        ASSERT_TRUE(event->has_value()) << "no event within 10 s";
        switch ((*event)->kind) {
            case EncoderEvent::Kind::NeedInput:
                credit_ += 1;
                break;
            case EncoderEvent::Kind::HaveOutput:
                units_.push_back(std::move((*event)->unit));
                break;
            case EncoderEvent::Kind::Error:
                FAIL() << "encoder error " << (*event)->detail;
        }
    }

    std::unique_ptr<VideoEncoder> encoder_;
    int credit_ = 0;
    size_t next_slot_ = 0;
    std::vector<EncodedUnit> units_;
};

// Left half one colour, right half another, through the real converter.
struct TwoColourPainter {
    VideoConverter converter;
    BgraImage image;

    static TwoColourPainter make(uint32_t width, uint32_t height) {
        auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, width,
                                                height, width, height);
        EXPECT_TRUE(converter);
        TwoColourPainter painter{std::move(*converter), {}};
        painter.image.resize(width, height);
        return painter;
    }
    void operator()(const Nv12Planes& planes, uint8_t left_red, uint8_t right_blue) {
        for (uint32_t y = 0; y < image.height; ++y) {
            for (uint32_t x = 0; x < image.width; ++x) {
                uint8_t* p = image.pixel(x, y);
                bool left = x < image.width / 2;
                p[0] = left ? 0 : right_blue;
                p[1] = 0;
                p[2] = left ? left_red : 0;
                p[3] = 0;
            }
        }
        ASSERT_TRUE(converter.convert(image, planes));
    }
};

std::unique_ptr<VideoEncoder> open_x264(uint32_t width, uint32_t height, uint32_t bitrate) {
    auto encoder = open_h264_encoder("libx264", {width, height, 30, bitrate});
    EXPECT_TRUE(encoder) << encoder.error().full();
    return encoder ? std::move(*encoder) : nullptr;
}

TEST(H264Codecs, EncodedPicturesDecodeBackWithTheirSizeAndColours) {
    auto encoder = open_x264(320, 240, 2000000);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name(), "libx264");
    Driver driver(std::move(encoder));
    auto painter = TwoColourPainter::make(320, 240);
    auto decoder = create_h264_decoder();
    ASSERT_TRUE(decoder) << decoder.error().full();

    for (int i = 0; i < 8; ++i) {
        // The last picture is given the time of the one before, which the codec cannot take
        // as it is: its unit still carries the time it was given.
        const uint64_t time = 1000000 + uint64_t(std::min(i, 6)) * 33333;
        auto unit = driver.encode(time, i == 0,
                                  [&](const Nv12Planes& planes) { painter(planes, 255, 255); });
        ASSERT_FALSE(unit.data.empty());
        EXPECT_EQ(unit.time_us, time) << i;
        auto types = nal_types(unit.data);
        if (i == 0) {
            EXPECT_TRUE(unit.keyframe);
            // SPS, PPS, then the IDR slices (an SEI may come in between).
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], kNalSequenceParameterSet);
            EXPECT_EQ(types[1], kNalPictureParameterSet);
            EXPECT_EQ(types.back(), kNalIdrSlice);
        } else {
            EXPECT_FALSE(unit.keyframe) << i;
            EXPECT_FALSE(has_sequence_parameter_set(unit.data)) << i;
        }

        // One unit in, its picture out at once.
        std::vector<DecodedFrame> frames;
        ASSERT_TRUE(decoder->feed(unit.data, time, frames));
        ASSERT_EQ(frames.size(), 1u) << i;
        const Nv12Image& picture = frames[0].image;
        EXPECT_EQ(picture.width, 320u);
        EXPECT_EQ(picture.height, 240u);
        EXPECT_EQ(frames[0].time_us, time);
        // Red left (Y 63), blue right (Y 32), within coding loss.
        EXPECT_NEAR(picture.y()[120 * picture.y_stride + 40], 63, 8);
        EXPECT_NEAR(picture.y()[120 * picture.y_stride + 280], 32, 8);
        EXPECT_NEAR(picture.uv()[60 * picture.uv_stride + 280], 240, 8);  // Cb of blue
        decoder->recycle(std::move(frames[0].image));
    }
}

TEST(H264Codecs, RequestedKeyframeIsAnIdrWithItsParameterSets) {
    auto encoder = open_x264(256, 144, 1000000);
    ASSERT_TRUE(encoder);
    Driver driver(std::move(encoder));
    auto painter = TwoColourPainter::make(256, 144);
    auto paint = [&](const Nv12Planes& planes) { painter(planes, 200, 100); };
    for (int i = 0; i < 4; ++i) {
        driver.encode(uint64_t(i) * 33333, i == 0, paint);
    }
    auto header = driver.encoder().sequence_header();
    ASSERT_GE(header.size(), 5u);
    EXPECT_EQ(nal_types(header), (Types{kNalSequenceParameterSet, kNalPictureParameterSet}));

    auto unit = driver.encode(4 * 33333, true, paint);
    EXPECT_TRUE(unit.keyframe);
    auto types = nal_types(unit.data);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], kNalSequenceParameterSet);
    EXPECT_EQ(types[1], kNalPictureParameterSet);
    EXPECT_EQ(types.back(), kNalIdrSlice);

    // A decoder that starts at this keyframe shows the picture.
    auto decoder = create_h264_decoder();
    ASSERT_TRUE(decoder);
    std::vector<DecodedFrame> frames;
    ASSERT_TRUE(decoder->feed(unit.data, 1, frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].image.width, 256u);
}

TEST(H264Codecs, TheSoftwareEncoderCodesHighProfileWithCabac) {
    auto units = test::encode_two_colour_stream(320, 240, 1, {0, 0, 255}, {255, 0, 0});
    ASSERT_TRUE(units) << units.error().full();
    ASSERT_TRUE((*units)[0].keyframe);
    const auto profile = test::read_h264_profile((*units)[0].data);
    EXPECT_EQ(profile.profile_idc, std::optional<uint8_t>(100));
    EXPECT_EQ(profile.cabac, std::optional<bool>(true));
}

TEST(H264Codecs, BitrateChangesWithoutReopening) {
    auto encoder = open_x264(320, 240, 200000);
    ASSERT_TRUE(encoder);
    Driver driver(std::move(encoder));
    std::mt19937 random(7);
    auto noise = [&](const Nv12Planes& planes) {
        for (uint32_t y = 0; y < planes.height; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                planes.y[y * planes.y_stride + x] = static_cast<uint8_t>(random());
            }
        }
        for (uint32_t y = 0; y < planes.height / 2; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                planes.uv[y * planes.uv_stride + x] = static_cast<uint8_t>(random());
            }
        }
    };
    auto average_size = [&](int first, int count) {
        size_t total = 0;
        for (int i = first; i < first + count; ++i) {
            total += driver.encode(uint64_t(i) * 33333, i == 0, noise).data.size();
        }
        return total / size_t(count);
    };
    size_t low = average_size(0, 20);
    ASSERT_TRUE(driver.encoder().set_bitrate(4000000));
    average_size(20, 10);  // the rate control settles
    size_t high = average_size(30, 20);
    EXPECT_GT(high, low * 4) << low << " → " << high;
}

// A picture that needs more than the bitrate: the stream follows the bitrate up and down,
// spending at least half of it and never more, and every access unit, a requested keyframe too,
// fits the 1.5-frame buffer at the rate in force (full at the start, topped up by a picture's share
// per picture).
TEST(H264Codecs, TheStreamFollowsItsBitrateWithinTheBuffer) {
    constexpr uint32_t kFps = 30;
    auto opened = open_h264_encoder("libx264", {640, 360, kFps, 1000000});
    ASSERT_TRUE(opened) << opened.error().full();
    Driver driver(std::move(*opened));
    std::mt19937 random(11);
    int frame = 0;
    auto paint = [&](const Nv12Planes& planes) {
        for (uint32_t y = 0; y < planes.height; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                const uint32_t pattern = ((x + uint32_t(frame) * 3) / 16 + y / 16) % 2 * 80 + x / 8;
                planes.y[y * planes.y_stride + x] = static_cast<uint8_t>(pattern + random() % 24);
            }
        }
        for (uint32_t y = 0; y < planes.height / 2; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                planes.uv[y * planes.uv_stride + x] = static_cast<uint8_t>(112 + random() % 32);
            }
        }
    };
    double fill = h264_buffer_bits(1000000, kFps);
    int over_buffer = 0;
    // Encodes `count` pictures at `bitrate` and returns the bits of the last `measured`.
    auto run = [&](uint32_t bitrate, int count, int measured) {
        const double buffer = h264_buffer_bits(bitrate, kFps);
        fill = std::min(fill, buffer);
        double bits = 0;
        for (int i = 0; i < count; ++i, ++frame) {
            const bool keyframe = frame % 75 == 0;
            const auto unit = driver.encode(uint64_t(frame) * 33333, keyframe, paint);
            const double size = double(unit.data.size()) * 8;
            over_buffer += size > fill ? 1 : 0;
            fill = std::min(buffer, std::max(0.0, fill - size) + double(bitrate) / kFps);
            bits += i >= count - measured ? size : 0;
        }
        return bits * kFps / measured;
    };
    // Without filler libx264 leaves part of the rate unspent, how much varies from run to run
    // (its two slice threads): the stream must follow each change, up and down, and spend at
    // least half of the rate, never more than it.
    std::vector<double> spent;
    for (uint32_t bitrate : {1000000u, 1500000u, 600000u}) {
        ASSERT_TRUE(driver.encoder().set_bitrate(bitrate));
        spent.push_back(run(bitrate, 60, 40));
        EXPECT_GE(spent.back(), bitrate * 0.5) << bitrate;
        EXPECT_LE(spent.back(), bitrate * 1.02) << bitrate;
    }
    EXPECT_GT(spent[1], spent[0]);
    EXPECT_LT(spent[2], spent[0]);
    EXPECT_EQ(over_buffer, 0);
}

// A detailed picture that stays still, encoded again picture after picture: given a rate of
// their own above the running one, the pictures after the first spend more of it, and no unit
// outgrows the 1.5-frame buffer at the running rate or two shares of the rate asked, at most
// six times the running one, however high the rate asked.
TEST(H264Codecs, APictureOfItsOwnRateSpendsMoreWithinItsShare) {
    constexpr uint32_t kFps = 30;
    constexpr uint32_t kRate = 600000;
    auto detail = [](const Nv12Planes& planes) {
        std::mt19937 random(5);  // the same picture every time
        for (uint32_t y = 0; y < planes.height; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                planes.y[y * planes.y_stride + x] = static_cast<uint8_t>(random() % 256);
            }
        }
        for (uint32_t y = 0; y < planes.height / 2; ++y) {
            std::fill_n(planes.uv + y * planes.uv_stride, planes.width, uint8_t{128});
        }
    };
    // The bits of the pictures after the first, each asked for `picture_rate`; each unit within
    // the running rate's buffer or two shares of the rate it was told (at most six times the
    // running one), whichever is more.
    auto spend = [&](std::optional<uint32_t> picture_rate) {
        const double told = std::min<double>(picture_rate.value_or(kRate), 6.0 * kRate);
        const double buffer =
            std::max<double>(h264_buffer_bits(kRate, kFps), picture_rate ? 2 * told / kFps : 0.0);
        auto opened = open_h264_encoder("libx264", {640, 360, kFps, kRate});
        EXPECT_TRUE(opened) << opened.error().full();
        if (!opened) {
            return 0.0;
        }
        Driver driver(std::move(*opened));
        double bits = 0;
        for (int i = 0; i < 12; ++i) {
            if (picture_rate && i > 0) {
                EXPECT_TRUE(driver.encoder().set_next_picture_bitrate(*picture_rate));
            }
            const double size =
                double(driver.encode(uint64_t(i) * 33333, i == 0, detail).data.size()) * 8;
            EXPECT_LE(size, buffer) << i;
            bits += i > 0 ? size : 0;
        }
        return bits;
    };
    const double plain = spend(std::nullopt);
    const double more = spend(kRate * 3 / 2);
    const double six_times = spend(kRate * 6);
    const double asked_too_much = spend(kRate * 10);
    EXPECT_GT(more, plain * 1.2) << plain << " → " << more;
    EXPECT_GT(six_times, more * 1.5) << more << " → " << six_times;
    EXPECT_GT(asked_too_much, plain * 1.2) << plain << " → " << asked_too_much;
}

// A picture with detail that does not change, encoded again and again with far more rate than
// it needs, as a still screen's refreshes are: each unit says the quantiser it was coded at,
// the codec goes no finer than the one at which text is sharp, and once the picture is coded
// at it the units come out nearly empty.
TEST(H264Codecs, AnUnchangedPictureIsCodedNoFinerThanSharpAndThenComesOutSmall) {
    constexpr uint32_t kFps = 30;
    constexpr uint32_t kRate = 8000000;
    auto detail = [](const Nv12Planes& planes) {
        for (uint32_t y = 0; y < planes.height; ++y) {
            for (uint32_t x = 0; x < planes.width; ++x) {
                planes.y[y * planes.y_stride + x] = static_cast<uint8_t>((x * 7 + y * y) % 251);
            }
        }
        for (uint32_t y = 0; y < planes.height / 2; ++y) {
            std::fill_n(planes.uv + y * planes.uv_stride, planes.width, uint8_t{128});
        }
    };
    auto opened = open_h264_encoder("libx264", {320, 240, kFps, kRate});
    ASSERT_TRUE(opened) << opened.error().full();
    Driver driver(std::move(*opened));
    EncodedUnit unit;
    for (int i = 0; i < 40; ++i) {
        unit = driver.encode(uint64_t(i) * 33333, i == 0, detail);
        EXPECT_GE(unit.quantiser, kSharpQuantiser) << i;
        EXPECT_LE(unit.quantiser, 69) << i;
    }
    EXPECT_EQ(unit.quantiser, kSharpQuantiser);
    EXPECT_LT(unit.data.size(), 100u);
}

// A caret blinks on a page the viewer has sharp: told to code the caret's blocks alone, the
// encoder leaves every other pixel of the viewer's picture as it was, and the caret comes out
// as sharp as the page. Coded evenly, the same change refined blocks all over the page.
TEST(H264Codecs, AFocusedChangeLeavesTheRestOfASharpPictureAsItIs) {
    constexpr uint32_t kFps = 30;
    constexpr uint32_t kWidth = 640;
    constexpr uint32_t kHeight = 368;
    auto page = [](bool caret) {
        return [caret](const Nv12Planes& planes) {
            for (uint32_t y = 0; y < planes.height; ++y) {
                for (uint32_t x = 0; x < planes.width; ++x) {
                    const bool in_caret = caret && x >= 301 && x < 303 && y >= 100 && y < 118;
                    // Dark strokes on a light page, as small text is.
                    const uint32_t cell = (x / 3) * 2654435761u ^ (y / 4) * 40503u;
                    const bool stroke = y % 20 < 14 && x % 9 < 7 && (cell >> 13) % 3 == 0;
                    planes.y[y * planes.y_stride + x] = in_caret ? 16 : stroke ? 30 : 230;
                }
            }
            for (uint32_t y = 0; y < planes.height / 2; ++y) {
                std::fill_n(planes.uv + y * planes.uv_stride, planes.width, uint8_t{128});
            }
        };
    };
    auto opened = open_h264_encoder("libx264", {kWidth, kHeight, kFps, 8000000});
    ASSERT_TRUE(opened) << opened.error().full();
    Driver driver(std::move(*opened));
    auto decoder = create_h264_decoder();
    ASSERT_TRUE(decoder) << decoder.error().full();
    Nv12Image shown;
    auto show = [&](const EncodedUnit& unit) {
        std::vector<DecodedFrame> frames;
        ASSERT_TRUE(decoder->feed(unit.data, unit.time_us, frames));
        ASSERT_EQ(frames.size(), 1u);
        shown = std::move(frames[0].image);
    };
    // Until the page is sharp on the viewer: a unit at the sharp quantiser that spent under an
    // eighth of its share.
    uint64_t time = 0;
    for (int i = 0;; ++i, time += 33333) {
        ASSERT_LT(i, 60) << "the page never turned sharp";
        const EncodedUnit unit = driver.encode(time, i == 0, page(false));
        show(unit);
        if (unit.quantiser <= kSharpQuantiser && unit.data.size() * 8 < 8000000 / kFps / 8) {
            break;
        }
    }
    for (int blink = 0; blink < 6; ++blink, time += 33333) {
        Nv12Image before;
        before.copy_from(shown);
        const PictureArea focus{288, 80, 32, 48};
        ASSERT_TRUE(driver.encoder().set_next_picture_focus(focus));
        const EncodedUnit unit = driver.encode(time, false, page(blink % 2 == 0));
        show(unit);
        const PictureArea changed = changed_area(before, shown);
        EXPECT_FALSE(changed.empty()) << blink;
        EXPECT_GE(changed.left, focus.left) << blink;
        EXPECT_GE(changed.top, focus.top) << blink;
        EXPECT_LE(changed.left + changed.width, focus.left + focus.width) << blink;
        EXPECT_LE(changed.top + changed.height, focus.top + focus.height) << blink;
        // The unit says the quantiser its focus was coded at.
        EXPECT_LE(unit.quantiser, kSharpQuantiser) << blink;
        const uint8_t caret = shown.y()[108 * shown.y_stride + 301];
        if (blink % 2 == 0) {
            EXPECT_NEAR(caret, 16, 6) << blink;
        } else {
            EXPECT_GT(caret, 200) << blink;
        }
    }
}

TEST(H264Codecs, CandidatesEndWithTheSoftwareEncoder) {
    auto names = h264_encoder_candidates();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "libx264");
}

TEST(H264Codecs, RefusesSettingsItCannotEncode) {
    struct Case {
        EncoderSettings settings;
        std::string error;
    };
    const Case cases[] = {
        {{321, 240, 30, 1000000}, "недопустимый размер кадра для кодера: 321x240"},
        {{0, 240, 30, 1000000}, "недопустимый размер кадра для кодера: 0x240"},
        {{320, 240, 0, 1000000}, "недопустимые параметры кодера: 0 кадр/с, 1000000 бит/с"},
        {{320, 240, 30, 0}, "недопустимые параметры кодера: 30 кадр/с, 0 бит/с"},
    };
    for (const auto& c : cases) {
        auto encoder = open_h264_encoder("libx264", c.settings);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().full(), c.error);
    }
    auto missing = open_h264_encoder("h264_nonexistent", {320, 240, 30, 1000000});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "в libavcodec нет кодера h264_nonexistent");
}

TEST(H264Codecs, DecoderSurvivesGarbageAndDecodesTheNextKeyframe) {
    auto decoder = create_h264_decoder();
    ASSERT_TRUE(decoder);
    std::vector<DecodedFrame> frames;
    std::mt19937 random(3);
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> garbage(100 + random() % 2000);
        for (auto& b : garbage) {
            b = static_cast<uint8_t>(random());
        }
        if (i % 2 == 0) {
            garbage[0] = 0, garbage[1] = 0, garbage[2] = 1;  // looks like a NAL unit
        }
        auto status = decoder->feed(garbage, uint64_t(i), frames);
        if (!status) {
            EXPECT_TRUE(status.error().full().starts_with("Process")) << status.error().full();
        }
    }
    auto empty = decoder->feed({}, 0, frames);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().full(), "ProcessInput: пустой кадр");

    auto encoder = open_x264(128, 96, 500000);
    ASSERT_TRUE(encoder);
    Driver driver(std::move(encoder));
    auto painter = TwoColourPainter::make(128, 96);
    auto unit = driver.encode(5, true, [&](const Nv12Planes& p) { painter(p, 255, 0); });
    frames.clear();
    ASSERT_TRUE(decoder->feed(unit.data, 5, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().image.width, 128u);
    EXPECT_EQ(frames.back().image.height, 96u);
}

TEST(H264Codecs, DecoderFollowsAPictureSizeChangeMidStream) {
    auto decoder = create_h264_decoder();
    ASSERT_TRUE(decoder);
    uint64_t time = 0;
    for (auto [width, height] : {std::pair{320u, 240u}, std::pair{160u, 96u}}) {
        auto encoder = open_x264(width, height, 500000);
        ASSERT_TRUE(encoder);
        Driver driver(std::move(encoder));
        auto painter = TwoColourPainter::make(width, height);
        for (int i = 0; i < 2; ++i) {
            auto unit =
                driver.encode(++time, i == 0, [&](const Nv12Planes& p) { painter(p, 255, 255); });
            std::vector<DecodedFrame> frames;
            ASSERT_TRUE(decoder->feed(unit.data, time, frames));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].image.width, width);
            EXPECT_EQ(frames[0].image.height, height);
            EXPECT_NEAR(frames[0].image.y()[height / 2 * frames[0].image.y_stride + 4], 63, 8);
        }
    }
}

TEST(H264Nal, FindsUnitsAndParameterSets) {
    const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1,    0x68, 3,
                                         0, 0, 0, 1, 0x06, 9, 0, 0, 1, 0x65, 7,    7};
    EXPECT_EQ(nal_types(stream), (Types{7, 8, 6, 5}));
    EXPECT_TRUE(has_sequence_parameter_set(stream));
    EXPECT_EQ(parameter_sets(stream),
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}));
    const std::vector<uint8_t> slice = {0, 0, 1, 0x41, 0x67, 0, 0, 1};
    EXPECT_FALSE(has_sequence_parameter_set(slice));
    EXPECT_TRUE(parameter_sets(slice).empty());
}

}  // namespace
}  // namespace quorvane::os
