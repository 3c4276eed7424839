// PNG files built byte by byte for the thumbnail reader's tests: any colour type and depth,
// stored (uncompressed) image data, and an optional ancillary chunk that pads the file to an
// exact length.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::ui::fixture {

// A valid PNG of `width` × `height` in colour type `colour_type` (0 grey, 2 RGB, 6 RGBA) and
// `bit_depth` 8 or 16, every sample 0x80; padded to exactly `total_size` bytes when that is
// larger than the file would be.
std::string make_png(uint32_t width, uint32_t height, uint8_t colour_type, uint8_t bit_depth,
                     size_t total_size = 0);

}  // namespace quorvane::ui::fixture
