/*
 * Builds a complete PNG in memory: signature, IHDR, one IDAT, an optional filler chunk and IEND.
 * make_png lays out the raw scanlines, wraps them as an uncompressed zlib stream, and sends each
 * chunk through put_chunk, which adds its length and checksum. The filler can only be sized once
 * the other chunks are in place, because its length is worked out from the bytes already written.
 */
#include "test_png.h"

#include <array>
#include <string_view>

namespace quorvane::ui::fixture {

namespace {

// 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
// applied without a branch.
uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= static_cast<uint8_t>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    std::string typed(type);
    // The checksum covers type and data together but not the length, so the two are joined first.
    typed += data;
    out += typed;
    put_u32(out, crc32(typed));
}

// zlib stream of stored deflate blocks.
std::string stored_zlib(std::string_view raw) {
    std::string out = "\x78\x01";
    size_t at = 0;
    // The body runs at least once, so empty input still gets the final block a deflate stream
    // needs.
    do {
        const size_t size = std::min<size_t>(raw.size() - at, 65535);
        const bool last = at + size == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(size & 0xFF));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(~size & 0xFF));
        out.push_back(static_cast<char>((~size >> 8) & 0xFF));
        out.append(raw.substr(at, size));
        at += size;
    } while (at < raw.size());
    uint32_t a = 1;
    uint32_t b = 0;
    for (const char byte : raw) {
        a = (a + static_cast<uint8_t>(byte)) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(out, (b << 16) | a);
    return out;
}

}  // namespace

std::string make_png(uint32_t width, uint32_t height, uint8_t colour_type, uint8_t bit_depth,
                     size_t total_size) {
    const size_t channels = colour_type == 0 ? 1 : colour_type == 2 ? 3 : 4;
    const size_t row = width * channels * (bit_depth / 8);
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(row, '\x80');
    }
    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += {static_cast<char>(bit_depth), static_cast<char>(colour_type), 0, 0, 0};

    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", stored_zlib(raw));
    constexpr size_t kChunkOverhead = 12;
    constexpr size_t kEnd = 12;
    // For 4 × 3 RGBA at 8 bits png holds 107 bytes here, so a total of 1048576 takes 1048445
    // filler bytes.
    if (total_size >= png.size() + kChunkOverhead + kEnd) {
        put_chunk(png, "quPd", std::string(total_size - png.size() - kChunkOverhead - kEnd, 'x'));
    }
    put_chunk(png, "IEND", "");
    return png;
}

}  // namespace quorvane::ui::fixture
