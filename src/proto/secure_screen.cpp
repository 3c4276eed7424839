/*
 * Packs the header into its byte layout and unpacks it, field by field at fixed offsets, so
 * neither the machine's byte order nor struct padding matters. Reading accepts any bits; judging
 * the sizes is a separate step, which looks at neither seq nor present.
 */
#include "proto/secure_screen.h"

namespace quorvane::proto {

namespace {

// T's size sets how many bytes are written, so offset + sizeof(T) must stay within the header;
// present, at 20, ends exactly at 24.
template <class T>
void put(std::span<uint8_t, secure_screen::kHeaderSize> out, size_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

// T must match the field's width: a uint64_t read at the width's offset would take in the height
// too.
template <class T>
T get(std::span<const uint8_t, secure_screen::kHeaderSize> bytes, size_t offset) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    }
    return static_cast<T>(value);
}

}  // namespace

void write_secure_screen_header(const SecureScreenHeader& header,
                                std::span<uint8_t, secure_screen::kHeaderSize> out) {
    put(out, secure_screen::kSeqOffset, header.seq);
    put(out, secure_screen::kWidthOffset, header.width);
    put(out, secure_screen::kHeightOffset, header.height);
    put(out, secure_screen::kStrideOffset, header.stride);
    put(out, secure_screen::kPresentOffset, header.present);
}

SecureScreenHeader read_secure_screen_header(
    std::span<const uint8_t, secure_screen::kHeaderSize> bytes) {
    return SecureScreenHeader{
        .seq = get<uint64_t>(bytes, secure_screen::kSeqOffset),
        .width = get<uint32_t>(bytes, secure_screen::kWidthOffset),
        .height = get<uint32_t>(bytes, secure_screen::kHeightOffset),
        .stride = get<uint32_t>(bytes, secure_screen::kStrideOffset),
        .present = get<uint32_t>(bytes, secure_screen::kPresentOffset),
    };
}

bool secure_screen_header_in_bounds(const SecureScreenHeader& header) {
    if (header.width < 1 || header.width > secure_screen::kMaxWidth || header.height < 1 ||
        header.height > secure_screen::kMaxHeight) {
        return false;
    }
    if (uint64_t{header.stride} < uint64_t{header.width} * secure_screen::kBytesPerPixel) {
        return false;
    }
    // Widened first, because a height of 2 with a stride of 0x80000000 would wrap to 0 in 32 bits
    // and pass. Padding costs rows: at a stride of 16384, 2025 rows fit exactly and 2026 do not.
    return uint64_t{header.height} * header.stride <= secure_screen::kMaxPixelBytes;
}

}  // namespace quorvane::proto
