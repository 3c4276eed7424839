// BMP files from a clipboard owner: the layouts programs write read to the same pixels, and
// files that lie about their sizes are refused before anything is allocated for them.
#include "os/clipboard_bmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::os {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest `size` bytes of `value`, least significant first as BMP stores them: 40 in
// four bytes becomes 28 00 00 00. The buffer must already reach past the last byte written.
void put(Bytes& out, size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Builds a BMP file from its fields without checking that they agree, which lets the refusal test
// write headers that contradict the data. The defaults describe a picture of 2 by 2 at 24 bits
// with no rows behind it.
struct Bmp {
    int32_t width = 2;
    int32_t height = 2;  // negative: rows from the top
    uint16_t bits = 24;
    uint32_t header = 40;
    uint32_t compression = 0;
    std::vector<uint32_t> masks;  // behind a 40-byte header, or inside a larger one
    Bytes palette;                // 4 bytes an entry (3 with the 12-byte header)
    uint32_t colours_used = 0;
    Bytes rows;  // as stored, padding included

    Bytes file() const {
        // Masks take space of their own only behind a 40-byte header. In a larger one they lie
        // inside it, at the same file position 54 (14 + 40), so a single loop below serves both.
        const size_t masks_behind = header == 40 ? masks.size() * 4 : 0;
        // For the 5-6-5 file this is 14 + 40 + 12 = 66, for the one with a two-entry palette 14 +
        // 40 + 8 = 62.
        const size_t offset = 14 + header + masks_behind + palette.size();
        Bytes out(offset);
        out[0] = 'B';
        out[1] = 'M';
        put(out, 2, offset + rows.size(), 4);
        put(out, 10, offset, 4);
        put(out, 14, header, 4);
        if (header == 12) {
            // The 12-byte header has 16-bit sides and no fields for compression or the number of
            // colours.
            put(out, 18, static_cast<uint16_t>(width), 2);
            put(out, 20, static_cast<uint16_t>(height), 2);
            put(out, 22, 1, 2);
            put(out, 24, bits, 2);
        } else {
            put(out, 18, static_cast<uint32_t>(width), 4);
            // The cast keeps the two's complement bits, so a height of -2 is stored as 0xFFFFFFFE.
            put(out, 22, static_cast<uint32_t>(height), 4);
            put(out, 26, 1, 2);
            put(out, 28, bits, 2);
            put(out, 30, compression, 4);
            put(out, 46, colours_used, 4);
            for (size_t i = 0; i < masks.size(); ++i) {
                put(out, 54 + 4 * i, masks[i], 4);
            }
        }
        std::copy(palette.begin(), palette.end(), out.begin() + 14 + header + masks_behind);
        out.insert(out.end(), rows.begin(), rows.end());
        return out;
    }
};

// Two by two: red, green on the top row; blue, white below.
const Bytes kRgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};

TEST(ClipboardBmp, LayoutsProgramsWriteReadToTheSamePixels) {
    Bmp bottom_up_24;
    bottom_up_24.rows = {255, 0, 0,   255, 255, 255, 0, 0,   // blue, white, padding
                         0,   0, 255, 0,   255, 0,   0, 0};  // red, green, padding
    Bmp top_down_32 = bottom_up_24;
    top_down_32.bits = 32;
    top_down_32.height = -2;
    // The fourth byte is 0 in every pixel, yet the expected picture is opaque: such a file is
    // taken to have no alpha rather than to be wholly transparent.
    top_down_32.rows = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    Bmp core_24 = bottom_up_24;
    core_24.header = 12;
    Bmp palette_1 = bottom_up_24;
    palette_1.bits = 1;
    palette_1.colours_used = 2;
    palette_1.palette = {0, 0, 255, 0, 255, 255, 255, 0};  // red, white
    Bmp masks_565 = bottom_up_24;
    masks_565.bits = 16;
    masks_565.compression = 3;
    masks_565.masks = {0xF800, 0x07E0, 0x001F};
    // Little-endian words, bottom row first: 0x001F blue, 0xFFFF white, then 0xF800 red, 0x07E0
    // green. Two 16-bit pixels fill four bytes, so no padding is needed.
    masks_565.rows = {0x1F, 0x00, 0xFF, 0xFF, 0x00, 0xF8, 0xE0, 0x07};
    Bmp v5_alpha = top_down_32;
    v5_alpha.header = 124;
    v5_alpha.compression = 3;
    v5_alpha.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    // Here some alpha values are not 0, so they all count: red is half clear at 128 and blue fully
    // clear at 0.
    v5_alpha.rows = {0, 0, 255, 128, 0, 255, 0, 255, 255, 0, 0, 0, 255, 255, 255, 255};

    struct Case {
        const char* name;
        Bytes file;
        Bytes pixels;
    };
    Bytes red_white = {255, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255};
    Bytes half_clear = kRgba;
    // Index 3 is the alpha of the first pixel and 11 that of the third. The colours stay 255, so
    // they are not multiplied by alpha.
    half_clear[3] = 128;
    half_clear[11] = 0;
    // Palette rows: bit 7 is the first pixel; top row red, white; bottom row white, red.
    palette_1.rows = {0b1000'0000, 0, 0, 0, 0b0100'0000, 0, 0, 0};
    const Case cases[] = {
        {"24 bits from the bottom", bottom_up_24.file(), kRgba},
        {"32 bits from the top, alpha 0 everywhere", top_down_32.file(), kRgba},
        {"12-byte header", core_24.file(), kRgba},
        {"1 bit with a palette", palette_1.file(), red_white},
        {"16 bits 5-6-5", masks_565.file(), kRgba},
        {"124-byte header with alpha", v5_alpha.file(), half_clear},
    };
    for (const auto& c : cases) {
        auto picture = decode_bmp(c.file);
        ASSERT_TRUE(picture) << c.name << ": " << picture.error().full();
        EXPECT_EQ(picture->width, 2u) << c.name;
        EXPECT_EQ(picture->height, 2u) << c.name;
        EXPECT_EQ(picture->pixels, c.pixels) << c.name;
    }
}

TEST(ClipboardBmp, LyingOrUnreadableFilesAreRefused) {
    Bmp wide;
    // One row keeps the pixel count tiny, so only the limit on a side can refuse this file.
    wide.width = 8193;
    wide.height = 1;
    Bmp many;  // 16 megapixels and one more row, no pixels behind the headers
    // 4096 × 4097 is 4096 pixels over the limit, while both sides stay under 8192. The size error
    // must win over the missing rows.
    many.width = 4096;
    many.height = -4097;
    Bmp cut;
    // Two rows of 6 bytes, each padded to 8, need 16 bytes; this is one short.
    cut.rows = Bytes(15);
    Bmp compressed;
    compressed.bits = 8;
    compressed.compression = 1;  // run lengths
    Bmp big_palette;
    big_palette.bits = 1;
    // One bit can select only two colours. All three entries and both rows are really present, so
    // the count itself is the reason for refusal.
    big_palette.colours_used = 3;
    big_palette.palette = Bytes(12);
    big_palette.rows = Bytes(8);
    Bytes not_bmp = Bmp{}.file();
    not_bmp[0] = 'P';
    const Bytes whole = Bmp{}.file();
    // The cut falls 6 bytes into the header that follows the 14-byte file header.
    const Bytes header_only(whole.begin(), whole.begin() + 20);

    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    const Case cases[] = {
        {"side over 8192", wide.file(), "Image size exceeds limit"},
        {"over 16 megapixels", many.file(), "Картинка больше 16 мегапикселей"},
        {"rows cut short", cut.file(), "Картинка BMP повреждена"},
        {"compressed", compressed.file(), "Картинка BMP сжата, такие не читаются"},
        {"palette larger than the depth", big_palette.file(), "Картинка BMP повреждена"},
        {"no BMP", not_bmp, "Картинка BMP повреждена"},
        {"header only", header_only, "Картинка BMP повреждена"},
    };
    for (const auto& c : cases) {
        auto picture = decode_bmp(c.file);
        ASSERT_FALSE(picture) << c.name;
        EXPECT_EQ(picture.error().full(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace quorvane::os
