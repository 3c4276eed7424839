// Layout of the shared secure-desktop frame section: a 24-byte little-endian
// header, then the pixels (rows top down, 4 bytes each: blue, green, red, alpha).
// The writer's sequence protocol (odd while changing) and the mapping belong
// to the broker and the capture; this is the byte layout they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::proto {

struct SecureScreenHeader {
    uint64_t seq = 0;      // even when stable, odd while the writer changes the section
    uint32_t width = 0;    // 1 to 3840
    uint32_t height = 0;   // 1 to 2160
    uint32_t stride = 0;   // bytes per row, at least 4 × width
    uint32_t present = 0;  // 1 when a picture follows

    bool operator==(const SecureScreenHeader&) const = default;
};

namespace secure_screen {
inline constexpr size_t kSeqOffset = 0;
inline constexpr size_t kWidthOffset = 8;
inline constexpr size_t kHeightOffset = 12;
inline constexpr size_t kStrideOffset = 16;
inline constexpr size_t kPresentOffset = 20;
inline constexpr size_t kHeaderSize = 24;
inline constexpr uint32_t kMaxWidth = 3840;
inline constexpr uint32_t kMaxHeight = 2160;
inline constexpr size_t kBytesPerPixel = 4;
inline constexpr size_t kMaxPixelBytes = size_t{kMaxWidth} * kMaxHeight * kBytesPerPixel;
// 33177624 bytes in all.
inline constexpr size_t kSectionSize = kHeaderSize + kMaxPixelBytes;
}  // namespace secure_screen

// The header as plain bytes (for tests and files); live sections access `seq`
// atomically at kSeqOffset instead.
void write_secure_screen_header(const SecureScreenHeader& header,
                                std::span<uint8_t, secure_screen::kHeaderSize> out);
SecureScreenHeader read_secure_screen_header(
    std::span<const uint8_t, secure_screen::kHeaderSize> bytes);

// True when the header describes a picture that fits the section: width and
// height in range, stride at least 4 × width, and height × stride within the
// pixel area (computed in 64 bits).
bool secure_screen_header_in_bounds(const SecureScreenHeader& header);

}  // namespace quorvane::proto
