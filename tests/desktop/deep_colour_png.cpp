/*
 * Derives each sample from its coordinates, so the 16-bit PNG and its 8-bit counterpart agree
 * without decoding anything. For the PNG, libpng is fed one row at a time and hands its output to
 * a callback that collects it in a vector.
 */
#include "deep_colour_png.h"

#include <png.h>

#include <csetjmp>
#include <stdexcept>

namespace quorvane::test {
namespace {

// Both bytes wrap at 256: x = 800, y = 0, channel 1 gives 200 + 60 = 260, so a high byte of 4.
uint16_t sample(uint32_t x, uint32_t y, uint32_t channel) {
    if (channel == 3) {
        return 0xFFFF;
    }
    const auto high = static_cast<uint8_t>(x / 4 + y / 8 + channel * 60);
    const auto low = static_cast<uint8_t>(x * 7 + channel);
    return static_cast<uint16_t>((high << 8) | low);
}

void append(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Given explicitly because libpng's default flush expects a FILE, and the output here is a vector.
void no_flush(png_structp) {}

// Left by longjmp on a libpng error: holds nothing with a destructor.
bool write_png(png_structp png, png_infop info, std::vector<uint8_t>& out, uint32_t width,
               uint32_t height, std::vector<uint8_t>& row) {
    // Returns 0 when set up and nonzero after a libpng error, so it must precede the calls that
    // may fail.
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_write_fn(png, &out, append, no_flush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 4; ++c) {
                const uint16_t value = sample(x, y, c);
                // Four samples of two bytes per pixel: x = 3, channel 2 starts at byte 28.
                const size_t at = (size_t{x} * 4 + c) * 2;
                row[at] = static_cast<uint8_t>(value >> 8);  // PNG samples are big-endian
                row[at + 1] = static_cast<uint8_t>(value & 0xFF);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

std::vector<uint8_t> rgba16_png(uint32_t width, uint32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> out;
    std::vector<uint8_t> row(size_t{width} * 8);
    const bool written = info != nullptr && write_png(png, info, out, width, height, row);
    // Runs before the throw, so libpng's structures are freed on failure too; null pointers are
    // accepted.
    png_destroy_write_struct(&png, &info);
    if (!written) {
        throw std::runtime_error("libpng could not write the test picture");
    }
    return out;
}

os::RgbaPicture rgba16_png_at_8_bits(uint32_t width, uint32_t height) {
    os::RgbaPicture picture{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    size_t at = 0;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < 4; ++c) {
                picture.pixels[at++] = static_cast<uint8_t>(sample(x, y, c) >> 8);
            }
        }
    }
    return picture;
}

}  // namespace quorvane::test
