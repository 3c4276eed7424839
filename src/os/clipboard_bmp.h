// BMP files, as programs put pictures on the clipboard when they offer no PNG, read into a
// clipboard picture. The bytes come from whatever program owns the clipboard, so every size
// is held to the picture limits from the headers, before anything is allocated, and every
// read stays inside the input.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "os/clipboard_image.h"

namespace quorvane::os {

// The most a BMP within the picture limits can take: 32-bit pixels, headers and a palette.
inline constexpr uint64_t kMaxBmpBytes = kMaxImagePixels * 4 + 4096;

// Reads a BMP file ("BM" file header) with an info header of 12, 40, 52, 56, 108 or 124
// bytes: 1, 4 and 8 bits with a palette, 16, 24 and 32 bits plain or with bit masks, rows
// from the bottom or from the top. 32-bit pixels keep their alpha unless it is 0 everywhere
// (then they were never meant to be transparent). A side above 8192 is refused with "Image
// size exceeds limit" and more than 16 megapixels with "Картинка больше 16 мегапикселей",
// both before pixels are read; compressed or malformed files are refused with a text of
// their own.
Result<RgbaPicture> decode_bmp(std::span<const uint8_t> bmp);

}  // namespace quorvane::os
