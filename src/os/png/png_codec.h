// PNG files in and out of clipboard pictures. Decoding is what every picture from a peer
// passes, so it refuses oversized pictures from the header before it allocates for pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "os/clipboard_image.h"

namespace quorvane::os {

// Decodes `png` into RGBA whatever its colour type and depth. Refuses a file above 32 MiB,
// a side above 8192 ("Image size exceeds limit") and more than 64 MiB of decoded data
// ("Memory limit exceeded") before decoding pixels, and more than 16 megapixels after.
// Data that is no valid PNG gives the decoder's text.
Result<RgbaPicture> check_png(std::span<const uint8_t> png);

// Decodes a picture the desktop's own user copied into RGBA: like the desktop's clipboard,
// it reads any size, bit depth and colour type (16-bit samples become 8-bit), and refuses
// only more than 16 megapixels ("Картинка больше 16 мегапикселей"), from the header, before
// pixels are decoded. Data that is no valid PNG gives the decoder's text.
Result<RgbaPicture> decode_owner_png(std::span<const uint8_t> png);

// Encodes a picture as an 8-bit RGBA PNG with fast compression and adaptive filters.
Result<std::vector<uint8_t>> encode_png(const RgbaPicture& picture);

}  // namespace quorvane::os
