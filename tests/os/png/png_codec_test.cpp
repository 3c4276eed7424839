/*
 * Builds PNG files in memory with libpng and hands them to `check_png` and `encode_png`, checking
 * the RGBA bytes, the size limits and the errors for damaged input. Most fixtures come from
 * `make_png`: a callback fills each row, `append` collects what libpng writes, and the vector then
 * goes to the decoder. `gradient` feeds the tests that go through `encode_png` instead, and
 * `error_of` turns a result into one string that a test can compare.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <string>
#include <vector>

#include "os/png/png_codec.h"

namespace quorvane::os {
namespace {

using Bytes = std::vector<uint8_t>;

// The io pointer is the vector given to `png_set_write_fn`, so that vector must stay alive until
// the write struct is destroyed.
void append(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A PNG of any colour type and depth whose row `y` comes from `row` (already in that format).
// With `header_only` the file ends where its pixel data would begin: a limit check must not
// read further.
Bytes make_png(uint32_t width, uint32_t height, int color_type, int depth,
               const std::function<void(uint32_t, Bytes&)>& row, bool header_only = false,
               int interlace = PNG_INTERLACE_NONE) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a non-zero value, so the jump target has
    // to be set before the calls below that write.
    if (setjmp(png_jmpbuf(png)) != 0) {
        ADD_FAILURE() << "libpng could not write the fixture";
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append, nullptr);
    // Level 1 is zlib's quickest; the largest fixture pushes 8192 x 8192 x 4 bytes, 256 MiB,
    // through it.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, depth, color_type, interlace, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        // Index 0 is black and index 1 red, so a row of {1, 0} is a red pixel and then a black
        // one.
        const png_color palette[2] = {{0, 0, 0}, {255, 0, 0}};
        png_set_PLTE(png, info, palette, 2);
    }
    png_write_info(png, info);
    if (!header_only) {
        // Adam7 gives 7 passes, no interlacing gives 1. Each pass offers libpng all the rows and
        // it picks the pixels it needs, so `row` must give the same bytes each time it is asked
        // for the same `y`.
        const int passes = png_set_interlace_handling(png);
        // The size follows the packed format: two 1-bit pixels take 1 byte, two 16-bit RGBA pixels
        // take 16. The buffer is reused, so `row` must overwrite what the previous row left.
        Bytes line(png_get_rowbytes(png, info));
        for (int pass = 0; pass < passes; ++pass) {
            for (uint32_t y = 0; y < height; ++y) {
                row(y, line);
                png_write_row(png, line.data());
            }
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    if (header_only) {
        // A zero length and the type IDAT: a libpng reader ends its header stage on meeting this
        // chunk, so the header counts as complete though no pixel follows.
        out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});
    }
    return out;
}

void zero_row(uint32_t, Bytes& line) {
    std::fill(line.begin(), line.end(), 0);
}

std::string error_of(const Bytes& png) {
    auto decoded = check_png(png);
    return decoded ? std::string("ok") : decoded.error().full();
}

// The four channels differ in how they depend on x and y, so swapped channels or axes show up:
// pixel (3, 5) is {3, 5, 6, 252}. Values wrap above 255, which the sizes used here never reach.
RgbaPicture gradient(uint32_t width, uint32_t height) {
    RgbaPicture picture{width, height, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            picture.pixels.insert(picture.pixels.end(),
                                  {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                   static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(255 - x)});
        }
    }
    return picture;
}

TEST(PngCodec, EncodedPicturesDecodeToTheSamePixels) {
    const RgbaPicture picture = gradient(37, 21);
    auto png = encode_png(picture);
    ASSERT_TRUE(png) << png.error().full();
    auto back = check_png(*png);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, picture);
    // A 2 x 2 picture needs 16 bytes; 15 is one short and must be refused.
    EXPECT_FALSE(encode_png(RgbaPicture{2, 2, Bytes(15)}));
    EXPECT_FALSE(encode_png(RgbaPicture{0, 0, {}}));
}

TEST(PngCodec, EveryColourTypeBecomesRgba) {
    struct Case {
        const char* name;
        int color_type;
        int depth;
        Bytes first_row;
        std::vector<uint8_t> first_pixel;  // RGBA after decoding
        int interlace = PNG_INTERLACE_NONE;
    };
    // Only the top left pixel is compared. The bit 0x80 is the leftmost 1-bit pixel and widens to
    // 255; 16-bit samples are big-endian and keep their high byte, so 0x1234 becomes 0x12; formats
    // without alpha get 255.
    const Case cases[] = {
        {"gray 1-bit", PNG_COLOR_TYPE_GRAY, 1, {0x80}, {255, 255, 255, 255}},
        {"gray 16-bit", PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0, 0}, {0x12, 0x12, 0x12, 255}},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {255, 0, 0, 255}},
        {"rgb", PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 0, 0, 0}, {1, 2, 3, 255}},
        {"gray+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 7, 0, 0}, {9, 9, 9, 7}},
        {"rgba 16-bit interlaced",
         PNG_COLOR_TYPE_RGB_ALPHA,
         16,
         {1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {1, 2, 3, 4},
         PNG_INTERLACE_ADAM7},
    };
    for (const auto& c : cases) {
        const Bytes png = make_png(
            2, 2, c.color_type, c.depth,
            [&](uint32_t y, Bytes& line) {
                std::fill(line.begin(), line.end(), 0);
                if (y == 0) {
                    std::copy(c.first_row.begin(), c.first_row.end(), line.begin());
                }
            },
            false, c.interlace);
        auto decoded = check_png(png);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().full();
        EXPECT_EQ(decoded->width, 2u) << c.name;
        ASSERT_EQ(decoded->pixels.size(), 16u) << c.name;
        EXPECT_EQ(Bytes(decoded->pixels.begin(), decoded->pixels.begin() + 4), c.first_pixel)
            << c.name;
    }
}

TEST(PngCodec, LimitsRefuseFromTheHeaderOrAfterDecoding) {
    // Refused from the header alone: the file has no pixel data at all.
    EXPECT_EQ(error_of(make_png(8193, 1, PNG_COLOR_TYPE_RGB, 8, zero_row, true)),
              "Image size exceeds limit");
    EXPECT_EQ(error_of(make_png(1, 8193, PNG_COLOR_TYPE_GRAY, 8, zero_row, true)),
              "Image size exceeds limit");
    // Both sides are below 8192, but 5000 x 4000 x 4 is 80,000,000 bytes, so the memory limit
    // answers instead of the side limit.
    EXPECT_EQ(error_of(make_png(5000, 4000, PNG_COLOR_TYPE_RGB_ALPHA, 8, zero_row, true)),
              "Memory limit exceeded");
    // A bomb: a few kilobytes that would inflate to 256 MiB.
    const Bytes bomb = make_png(8192, 8192, PNG_COLOR_TYPE_RGB_ALPHA, 8, zero_row);
    EXPECT_LT(bomb.size(), 2u << 20);
    EXPECT_EQ(error_of(bomb), "Memory limit exceeded");

    // 4096 x 4096 RGB is exactly 16 megapixels and 48 MiB decoded: it passes; one column more
    // is refused after decoding.
    auto largest = check_png(make_png(4096, 4096, PNG_COLOR_TYPE_RGB, 8, zero_row));
    ASSERT_TRUE(largest) << largest.error().full();
    EXPECT_EQ(largest->pixels.size(), 4096u * 4096 * 4);
    // 4097 x 4096 is 4096 pixels over 16 megapixels and only 12 KiB over 48 MiB decoded; the
    // expected text is that of the pixel count, not of the memory limit.
    EXPECT_EQ(error_of(make_png(4097, 4096, PNG_COLOR_TYPE_RGB, 8, zero_row)),
              "Картинка больше 16 мегапикселей");

    // Zeros are no PNG either, so getting the size text shows that the length is judged before the
    // content.
    EXPECT_EQ(error_of(Bytes(kMaxPngBytes + 1, 0)), "Картинка больше 32 МиБ");
}

TEST(PngCodec, BrokenFilesGiveTheDecodersText) {
    const Bytes good = *encode_png(gradient(16, 16));
    Bytes bad_crc = good;
    // The signature takes bytes 0 to 7, then come length (4), type (4) and 13 bytes of data, so
    // bytes 29 to 32 are the chunk's checksum and 30 is one of them.
    bad_crc[30] ^= 0xff;  // inside the header chunk
    Bytes bad_data = good;
    bad_data[good.size() / 2] ^= 0x55;
    // In order: nothing, the bare 8-byte signature, a file without its 12-byte IEND chunk and the
    // 8 bytes before it, two damaged copies, and the start of another format.
    const Bytes cases[] = {
        {},
        Bytes(good.begin(), good.begin() + 8),
        Bytes(good.begin(), good.end() - 20),
        bad_crc,
        bad_data,
        Bytes{'G', 'I', 'F', '8', '9', 'a'},
    };
    for (const auto& bytes : cases) {
        const std::string error = error_of(bytes);
        EXPECT_NE(error, "ok") << bytes.size();
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace quorvane::os
