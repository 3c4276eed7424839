/*
 * Drives VideoConverter from painted BGRA pictures to NV12, and once back again, and checks the
 * bytes that come out. The tests share one path: size and fill a BgraImage, create a converter for
 * fixed source and output sizes, size the Nv12Image, then pass its planes to the conversion.
 * Colour checks accept a small rounding difference, while the partial conversion test compares
 * bytes exactly, since both of its sides come from the same converter.
 */
#include "os/ffmpeg/video_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quorvane::os {
namespace {

struct Rgb {
    uint8_t r, g, b;
};

// Fills columns x0 up to but not including x1 over the full height, so neighbouring calls such as
// 0..64 and 64..128 meet without overlap. The image must already be resized and x1 must not exceed
// its width, as nothing is checked here.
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

// Both bytes are widened to int before the subtraction, so the difference may go negative and abs
// sees its true size. A distance of up to 2 passes: for 63, the values 61 to 65.
#define EXPECT_NEAR_BYTE(actual, expected) EXPECT_LE(std::abs(int(actual) - int(expected)), 2)

TEST(VideoConverter, BgraToStudioRangeBt709Nv12WithScaling) {
    // Left half red, right half blue, scaled from 128x64 to 64x32.
    BgraImage image;
    image.resize(128, 64);
    paint(image, 0, 64, {255, 0, 0});
    paint(image, 64, 128, {0, 0, 255});
    // The source size comes first, then the output size.
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 128, 64, 64, 32);
    ASSERT_TRUE(converter) << converter.error().full();
    Nv12Image nv12;
    nv12.resize(64, 32);
    ASSERT_TRUE(converter->convert(image, nv12.planes()));

    // BT.709 studio range: red Y 63 Cb 102 Cr 240; blue Y 32 Cb 240 Cr 118.
    EXPECT_NEAR_BYTE(nv12.y()[5 * nv12.y_stride + 4], 63);
    // The chroma plane has half the rows and holds Cb, Cr pairs: row 3 covers luma rows 6 and 7,
    // and bytes 4 and 5 are the pair for luma columns 4 and 5. The samples stay far from output
    // column 32, where the scaler may blend red with blue.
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
    // Studio range puts black at 16 and white at 235 rather than 0 and 255. Grey tones carry no
    // colour, so both chroma bytes sit at the midpoint 128.
    EXPECT_NEAR_BYTE(nv12.y()[0], 16);
    EXPECT_NEAR_BYTE(nv12.y()[63], 235);
    EXPECT_NEAR_BYTE(nv12.uv()[0], 128);
    EXPECT_NEAR_BYTE(nv12.uv()[1], 128);

    auto back = VideoConverter::create(VideoConverter::Direction::Nv12ToBgra, 64, 16, 64, 16);
    ASSERT_TRUE(back);
    BgraImage round_trip;
    // The output picture goes in without a resize, so its width is asserted before pixels are read
    // from it.
    ASSERT_TRUE(back->convert(nv12, round_trip));
    ASSERT_EQ(round_trip.width, 64u);
    // Columns 3 and 60 lie well inside the black and white halves. Black has to return to 0 and
    // white to 255, which shows that the range is expanded again on the way back.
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
        // Each stripe is 1080 / 12 = 90 rows high: row 89 gives 1068 / 1080 = 0 and row 90 gives
        // 1. The four colours therefore repeat three times down the picture.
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
        // Takes the middle row of the stripe, rounded down to even because & binds after the
        // division: stripe 0 gives 1080 / 24 = 45, then 44, and stripe 11 gives 1035, then 1034.
        // With an even y, chroma row y / 2 covers y and y + 1, both inside the same stripe.
        const uint32_t y = (2 * stripe + 1) * kHeight / (2 * kStripes) & ~1u;
        const int* want = expected[stripe % 4];
        // The columns are even, so x is also the byte offset of the Cb value in the interleaved
        // chroma row, with Cr right after it.
        for (uint32_t x : {0u, kWidth / 2, kWidth - 2}) {
            SCOPED_TRACE(testing::Message() << "row " << y << ", column " << x);
            EXPECT_NEAR_BYTE(nv12.y()[y * nv12.y_stride + x], want[0]);
            EXPECT_NEAR_BYTE(nv12.uv()[y / 2 * nv12.uv_stride + x], want[1]);
            EXPECT_NEAR_BYTE(nv12.uv()[y / 2 * nv12.uv_stride + x + 1], want[2]);
        }
    }
}

// A picture that changed in a few rows has only those converted again: the rows asked for (at
// least) come out exactly as a whole conversion of the new picture gives them, and every
// other row keeps what the picture before gave, unscaled and scaled, on the screen-sized
// converter that works in bands on several threads.
TEST(VideoConverter, ABandOfRowsComesOutAsInAWholeConversionAndTheRestIsLeft) {
    struct Case {
        uint32_t out_width, out_height, first_row, rows;
    };
    // Covers a band in the middle, at the top and at the very bottom (1040 + 40 = 1080), one
    // starting on an odd row, and two on scaled output, the last ending at row 720. Rows are
    // counted in the output picture.
    const Case cases[] = {
        {1920, 1080, 400, 48}, {1920, 1080, 0, 32},  {1920, 1080, 1040, 40},
        {1920, 1080, 17, 3},   {1280, 720, 256, 48}, {1280, 720, 713, 7},
    };
    BgraImage before;
    before.resize(1920, 1080);
    for (uint32_t y = 0; y < before.height; ++y) {
        for (uint32_t x = 0; x < before.width; ++x) {
            uint8_t* p = before.pixel(x, y);
            // The casts keep the low byte, giving a pattern that varies across and down, so rows
            // written to the wrong place are unlikely to match.
            p[0] = static_cast<uint8_t>(x * 7 + y);
            p[1] = static_cast<uint8_t>(x ^ y);
            p[2] = static_cast<uint8_t>(y * 3);
            p[3] = 0;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.out_width << "x" << c.out_height << " rows "
                                        << c.first_row << "+" << c.rows);
        auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 1920, 1080,
                                                c.out_width, c.out_height);
        ASSERT_TRUE(converter);
        // The new picture: every pixel differs from the one before.
        BgraImage after;
        after.copy_from(before);
        for (uint32_t y = 0; y < after.height; ++y) {
            for (uint32_t x = 0; x < after.width; ++x) {
                // XOR with a nonzero constant changes the green byte whatever its value was.
                after.pixel(x, y)[1] ^= 0x5a;
            }
        }
        Nv12Image old_whole, new_whole, banded;
        old_whole.resize(c.out_width, c.out_height);
        new_whole.resize(c.out_width, c.out_height);
        ASSERT_TRUE(converter->convert(before, old_whole.planes()));
        ASSERT_TRUE(converter->convert(after, new_whole.planes()));
        // Starting from the old conversion means a row that convert_rows leaves alone still equals
        // old_whole.
        banded.copy_from(old_whole);
        ASSERT_TRUE(converter->convert_rows(after, banded.planes(), c.first_row, c.rows));

        uint32_t new_rows = 0;
        for (uint32_t y = 0; y < c.out_height; ++y) {
            const uint8_t* got = banded.y() + y * banded.y_stride;
            // Only the visible width is compared, as the stride may be larger than the row.
            const bool as_new =
                std::memcmp(got, new_whole.y() + y * new_whole.y_stride, c.out_width) == 0;
            const bool as_old =
                std::memcmp(got, old_whole.y() + y * old_whole.y_stride, c.out_width) == 0;
            // A row has to equal one of the whole conversions exactly, so a half-written or
            // differently scaled row fails.
            ASSERT_TRUE(as_new || as_old) << "row " << y;
            if (y >= c.first_row && y < c.first_row + c.rows) {
                ASSERT_TRUE(as_new) << "row " << y;
            }
            new_rows += as_new ? 1 : 0;
            const uint8_t* chroma = banded.uv() + y / 2 * banded.uv_stride;
            // The byte count rounds the width up to whole Cb, Cr pairs: 1920 stays 1920, and an
            // odd width of 5 would give 6.
            const bool chroma_new =
                std::memcmp(chroma, new_whole.uv() + y / 2 * new_whole.uv_stride,
                            (c.out_width + 1) / 2 * 2) == 0;
            // Two luma rows share a chroma row, so both must be redone or neither. For rows 17 to
            // 19, row 17 makes chroma row 8 new, which then requires row 16 to be new as well.
            ASSERT_EQ(chroma_new, as_new) << "chroma of row " << y;
        }
        // Widened to the scaler's alignment, not to the whole picture.
        EXPECT_LT(new_rows, c.rows + 64);
    }
}

TEST(VideoConverter, RefusesPicturesOfAnotherSize) {
    auto converter = VideoConverter::create(VideoConverter::Direction::BgraToNv12, 64, 16, 32, 8);
    ASSERT_TRUE(converter);
    BgraImage image;
    // Only the source height is off, 18 against 16; the output planes have the configured size.
    image.resize(64, 18);
    Nv12Image nv12;
    nv12.resize(32, 8);
    auto status = converter->convert(image, nv12.planes());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full(),
              "размер кадра 64x18 → 32x8 не совпадает с настроенным 64x16 → 32x8");
    // A zero dimension is already refused at creation, before there is a picture to convert.
    EXPECT_FALSE(VideoConverter::create(VideoConverter::Direction::BgraToNv12, 0, 16, 32, 8));
}

}  // namespace
}  // namespace quorvane::os
