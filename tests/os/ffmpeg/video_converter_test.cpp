#include "os/ffmpeg/video_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvane::os {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

void paint(BgraImage& image, uint32_t x0, uint32_t x1, Rgb colour) {
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = colour.b;
            p[1] = colour.g;
            p[2] = colour.r;
            p[3] = 0;  // padding, never alpha
        }
    }
}

#define EXPECT_NEAR_BYTE(actual, expected) EXPECT_LE(std::abs(int(actual) - int(expected)), 2)

TEST(VideoConverter, BgraToStudioRangeBt709Nv12WithScaling) {
    // Left half red, right half blue, scaled from 128x64 to 64x32.
    BgraImage image;
    image.resize(128, 64);
    paint(image, 0, 64, {255, 0, 0});
    paint(image, 64, 128, {0, 0, 255});
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 128, 64, 64, 32);
    ASSERT_TRUE(converter) << converter.error().full();
    Nv12Image nv12;
    nv12.resize(64, 32);
    ASSERT_TRUE(converter->convert(image, nv12.planes()));

    // BT.709 studio range: red Y 63 Cb 102 Cr 240; blue Y 32 Cb 240 Cr 118.
    EXPECT_NEAR_BYTE(nv12.y()[5 * nv12.y_stride + 4], 63);
    EXPECT_NEAR_BYTE(nv12.uv()[3 * nv12.uv_stride + 4], 102);
    EXPECT_NEAR_BYTE(nv12.uv()[3 * nv12.uv_stride + 5], 240);
    EXPECT_NEAR_BYTE(nv12.y()[5 * nv12.y_stride + 60], 32);
    EXPECT_NEAR_BYTE(nv12.uv()[3 * nv12.uv_stride + 60], 240);
    EXPECT_NEAR_BYTE(nv12.uv()[3 * nv12.uv_stride + 61], 118);
}

TEST(VideoConverter, BlackAndWhiteUseTheStudioRangeAndComeBack) {
    BgraImage image;
    image.resize(64, 16);
    paint(image, 0, 32, {0, 0, 0});
    paint(image, 32, 64, {255, 255, 255});
    auto forward = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 64, 16, 64, 16);
    ASSERT_TRUE(forward);
    Nv12Image nv12;
    nv12.resize(64, 16);
    ASSERT_TRUE(forward->convert(image, nv12.planes()));
    EXPECT_NEAR_BYTE(nv12.y()[0], 16);
    EXPECT_NEAR_BYTE(nv12.y()[63], 235);
    EXPECT_NEAR_BYTE(nv12.uv()[0], 128);
    EXPECT_NEAR_BYTE(nv12.uv()[1], 128);

    auto back = VideoConverter::create(VideoConverter::Direction::Nv12ToBgra, 64, 16, 64, 16);
    ASSERT_TRUE(back);
    BgraImage round_trip;
    ASSERT_TRUE(back->convert(nv12, round_trip));
    ASSERT_EQ(round_trip.width, 64u);
    EXPECT_NEAR_BYTE(round_trip.pixel(3, 3)[1], 0);
    EXPECT_NEAR_BYTE(round_trip.pixel(60, 3)[0], 255);
    EXPECT_NEAR_BYTE(round_trip.pixel(60, 3)[2], 255);
}

// A screen-sized picture is converted in bands on several threads: every band, the last
// included, must come out with the BT.709 studio-range colours.
TEST(VideoConverter, EveryBandOfAScreenPictureIsConverted) {
    constexpr uint32_t kWidth = 1920;
    constexpr uint32_t kHeight = 1080;
    constexpr uint32_t kStripes = 12;
    const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    BgraImage image;
    image.resize(kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        const Rgb colour = colours[(y * kStripes / kHeight) % 4];
        for (uint32_t x = 0; x < kWidth; ++x) {
            uint8_t* p = image.pixel(x, y);
            p[0] = colour.b;
            p[1] = colour.g;
            p[2] = colour.r;
            p[3] = 0;
        }
    }
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, kWidth, kHeight,
                                            kWidth, kHeight);
    ASSERT_TRUE(converter);
    Nv12Image nv12;
    nv12.resize(kWidth, kHeight);
    ASSERT_TRUE(converter->convert(image, nv12.planes()));
    // Y, Cb, Cr of red, green, blue and white.
    const int expected[4][3] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {235, 128, 128}};
    for (uint32_t stripe = 0; stripe < kStripes; ++stripe) {
        const uint32_t y = (2 * stripe + 1) * kHeight / (2 * kStripes) & ~1u;
        const int* want = expected[stripe % 4];
        for (uint32_t x : {0u, kWidth / 2, kWidth - 2}) {
            SCOPED_TRACE(testing::Message() << "row " << y << ", column " << x);
            EXPECT_NEAR_BYTE(nv12.y()[y * nv12.y_stride + x], want[0]);
            EXPECT_NEAR_BYTE(nv12.uv()[y / 2 * nv12.uv_stride + x], want[1]);
            EXPECT_NEAR_BYTE(nv12.uv()[y / 2 * nv12.uv_stride + x + 1], want[2]);
        }
    }
}

TEST(VideoConverter, RefusesPicturesOfAnotherSize) {
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 64, 16, 32, 8);
    ASSERT_TRUE(converter);
    BgraImage image;
    image.resize(64, 18);
    Nv12Image nv12;
    nv12.resize(32, 8);
    auto status = converter->convert(image, nv12.planes());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(),
              "размер кадра 64x18 → 32x8 не совпадает с настроенным 64x16 → 32x8");
    EXPECT_FALSE(VideoConverter::create(VideoConverter::Direction::BgraToNv12, 0, 16, 32, 8));
}

}  // namespace
}  // namespace quorvane::os
