// A clipboard picture as our logic handles it: 8-bit RGBA, 4 bytes a pixel, rows from the
// top, no padding. The limits hold on both ends of a transfer.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvane::os {

inline constexpr uint64_t kMaxPngBytes = 33554432;      // 32 MiB of encoded PNG
inline constexpr uint32_t kMaxImageSide = 8192;         // either side, from the header
inline constexpr uint64_t kMaxDecodedBytes = 67108864;  // 64 MiB in the file's own format
inline constexpr uint64_t kMaxImagePixels = 16777216;   // 16 megapixels

struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4
    bool operator==(const RgbaPicture&) const = default;
};

}  // namespace quorvane::os
