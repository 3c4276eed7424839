// Pictures with 16 bits per sample, as photo and drawing programs copy them: RGBA PNG files
// made with libpng for the clipboard's tests, and what they are once read at 8 bits.
#pragma once

#include <cstdint>
#include <vector>

#include "os/clipboard_image.h"

namespace quorvane::test {

// A compressed 16-bit RGBA PNG of `width` × `height`: the high bytes make a gradient, the low
// bytes differ from them, alpha is opaque.
std::vector<uint8_t> rgba16_png(uint32_t width, uint32_t height);

// The same picture at 8 bits per sample: the high byte of every sample.
os::RgbaPicture rgba16_png_at_8_bits(uint32_t width, uint32_t height);

}  // namespace quorvane::test
