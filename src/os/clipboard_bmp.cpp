/*
 * Turns an uncompressed BMP file into rows of RGBA bytes, top row first. The headers are first
 * read into one layout, whichever header size the file uses; the decoder then checks dimensions,
 * palette and pixel area against limits and the input's length before it allocates the picture.
 * Palette and 24-bit pixels are copied byte by byte, while 16- and 32-bit pixels go through one
 * mask per channel. The pixel loop relies on those earlier checks and makes none of its own on the
 * rows.
 */
#include "os/clipboard_bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

namespace quorvane::os {
namespace {

constexpr size_t kFileHeader = 14;
constexpr uint32_t kPlain = 0;           // BI_RGB
constexpr uint32_t kMasks = 3;           // BI_BITFIELDS
constexpr uint32_t kMasksWithAlpha = 6;  // BI_ALPHABITFIELDS

Error damaged() {
    return Error("Картинка BMP повреждена");
}

// Little-endian reads that fail outside the input instead of reading past it.
class Bytes {
  public:
    explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::optional<uint32_t> u32(uint64_t at) const { return le(at, 4); }
    std::optional<uint16_t> u16(uint64_t at) const {
        auto value = le(at, 2);
        return value ? std::optional(static_cast<uint16_t>(*value)) : std::nullopt;
    }
    bool has(uint64_t at, uint64_t count) const {
        // Written as a subtraction because at + count could wrap around. With 12 bytes, at 10 and
        // count 5, it compares 5 with 2 and refuses.
        return at <= bytes_.size() && count <= bytes_.size() - at;
    }
    // Does no check of its own: the range must have passed has() first.
    std::span<const uint8_t> span(uint64_t at, uint64_t count) const {
        return bytes_.subspan(static_cast<size_t>(at), static_cast<size_t>(count));
    }

  private:
    std::optional<uint32_t> le(uint64_t at, int count) const {
        if (!has(at, static_cast<uint64_t>(count))) {
            return std::nullopt;
        }
        uint32_t value = 0;
        // Starts at the last byte, so the bytes 42 4D become 0x4D42.
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | bytes_[static_cast<size_t>(at) + static_cast<size_t>(i)];
        }
        return value;
    }
    std::span<const uint8_t> bytes_;
};

// One colour channel by its mask, scaled to 8 bits; none without a mask.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint64_t max = 0;

    // The mask 0x7C00 gives shift 10 and max 31, the largest value its five bits can hold.
    explicit Channel(uint32_t given) : mask(given) {
        if (mask != 0) {
            shift = std::countr_zero(mask);
            max = (uint64_t{1} << std::bit_width(mask >> shift)) - 1;
        }
    }
    uint8_t of(uint32_t pixel, uint8_t otherwise) const {
        if (mask == 0) {
            return otherwise;
        }
        // The 64-bit value keeps the product with 255 from overflowing even for a 32-bit mask.
        // With max 31, 31 becomes 255 and 16 becomes 131.
        const uint64_t value = (pixel & mask) >> shift;
        return static_cast<uint8_t>(value * 255 / max);
    }
};

struct Layout {
    int64_t width = 0;
    int64_t height = 0;  // rows from the top when the file gives a negative height
    bool top_down = false;
    uint16_t bits = 0;
    uint32_t compression = kPlain;
    uint32_t colours_used = 0;
    size_t palette_entry = 4;
    uint64_t palette_at = 0;
    std::array<uint32_t, 4> masks{};  // red, green, blue, alpha
};

Result<Layout> read_layout(const Bytes& in) {
    Layout layout;
    const auto header = in.u32(kFileHeader);
    if (!in.u16(0) || *in.u16(0) != 0x4D42 || !header) {  // "BM"
        return fail(damaged());
    }
    const uint64_t info = kFileHeader;
    // The 12-byte header has unsigned 16-bit dimensions, so its rows run from the bottom up, and
    // three-byte palette entries. Compression and colour count keep their defaults: plain, and a
    // full palette.
    if (*header == 12) {
        const auto width = in.u16(info + 4);
        const auto height = in.u16(info + 6);
        const auto bits = in.u16(info + 10);
        if (!width || !height || !bits) {
            return fail(damaged());
        }
        layout.width = *width;
        layout.height = *height;
        layout.bits = *bits;
        layout.palette_entry = 3;
        layout.palette_at = info + 12;
        return layout;
    }
    if (*header != 40 && *header != 52 && *header != 56 && *header != 108 && *header != 124) {
        return fail("Картинка BMP в неизвестном виде");
    }
    const auto width = in.u32(info + 4);
    const auto height = in.u32(info + 8);
    const auto bits = in.u16(info + 14);
    const auto compression = in.u32(info + 16);
    const auto colours = in.u32(info + 32);
    if (!width || !height || !bits || !compression || !colours) {
        return fail(damaged());
    }
    layout.width = static_cast<int32_t>(*width);
    // Widened before the sign is dropped, since the lowest 32-bit value has no positive
    // counterpart in 32 bits. A stored 0xFFFFFFFE is -2: two rows, top one first.
    const int64_t signed_height = static_cast<int32_t>(*height);
    layout.top_down = signed_height < 0;
    layout.height = signed_height < 0 ? -signed_height : signed_height;
    layout.bits = *bits;
    layout.compression = *compression;
    layout.colours_used = *colours;
    layout.palette_at = info + *header;
    if (layout.compression != kPlain && layout.compression != kMasks &&
        layout.compression != kMasksWithAlpha) {
        return fail("Картинка BMP сжата, такие не читаются");
    }
    if (layout.compression != kPlain) {
        // The masks sit in the larger headers, or right behind the 40-byte one.
        const size_t count = layout.compression == kMasksWithAlpha || *header >= 56 ? 4 : 3;
        const uint64_t at = info + 40;
        for (size_t i = 0; i < count; ++i) {
            const auto mask = in.u32(at + 4 * i);
            if (!mask) {
                return fail(damaged());
            }
            layout.masks[i] = *mask;
        }
        // Behind a 40-byte header the masks take the place where the palette would start, so three
        // of them move it from 54 to 66.
        if (*header == 40) {
            layout.palette_at += 4 * count;
        }
    }
    return layout;
}

}  // namespace

Result<RgbaPicture> decode_bmp(std::span<const uint8_t> bmp) {
    const Bytes in(bmp);
    Layout layout = QV_TRY(read_layout(in));
    // A negative width is refused here; a negative height has already become a row order.
    if (layout.width <= 0 || layout.height <= 0) {
        return fail(damaged());
    }
    if (layout.width > kMaxImageSide || layout.height > kMaxImageSide) {
        return fail("Image size exceeds limit");
    }
    const auto width = static_cast<uint64_t>(layout.width);
    const auto height = static_cast<uint64_t>(layout.height);
    // Tested before the pixel buffer is sized, so a small file can't claim a huge picture.
    if (width * height > kMaxImagePixels) {
        return fail("Картинка больше 16 мегапикселей");
    }
    const uint16_t bits = layout.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return fail("Картинка BMP в неизвестном виде");
    }
    if (layout.compression != kPlain && bits != 16 && bits != 32) {
        return fail(damaged());
    }

    std::span<const uint8_t> palette;
    if (bits <= 8) {
        const uint64_t most = uint64_t{1} << bits;
        // Zero stands for the full palette, 16 colours at 4 bits. A smaller count is accepted, a
        // larger one refused.
        const uint64_t colours = layout.colours_used == 0 ? most : layout.colours_used;
        if (colours > most || !in.has(layout.palette_at, colours * layout.palette_entry)) {
            return fail(damaged());
        }
        palette = in.span(layout.palette_at, colours * layout.palette_entry);
    }
    const auto offset = in.u32(10);
    // Rows are padded to a multiple of four bytes: five 24-bit pixels take 15 bytes, and (120 +
    // 31) / 32 * 4 gives 16.
    const uint64_t stride = (width * bits + 31) / 32 * 4;
    // This one test covers every row the loop below takes from the input.
    if (!offset || !in.has(*offset, stride * height)) {
        return fail(damaged());
    }

    // Plain files carry no masks, so the usual ones are filled in: five bits a colour at 16 bits,
    // a byte each at 32. The zero alpha mask at 16 bits makes those pixels opaque.
    if (layout.compression == kPlain) {
        if (bits == 16) {
            layout.masks = {0x7C00, 0x03E0, 0x001F, 0};
        } else if (bits == 32) {
            layout.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
        }
    }
    const Channel red(layout.masks[0]);
    const Channel green(layout.masks[1]);
    const Channel blue(layout.masks[2]);
    const Channel alpha(layout.masks[3]);

    RgbaPicture picture;
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    picture.pixels.resize(static_cast<size_t>(width * height * 4));
    bool any_alpha = false;
    for (uint64_t y = 0; y < height; ++y) {
        // In a bottom-up picture of three rows, output row 0 comes from file row 2.
        const uint64_t file_row = layout.top_down ? y : height - 1 - y;
        const std::span<const uint8_t> row = in.span(*offset + file_row * stride, stride);
        uint8_t* out = picture.pixels.data() + y * width * 4;
        for (uint64_t x = 0; x < width; ++x, out += 4) {
            if (bits <= 8) {
                const uint64_t bit = x * bits;
                const uint8_t byte = row[static_cast<size_t>(bit / 8)];
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and
                // takes the upper half of the byte; x = 1 shifts by 0 and takes the lower.
                const auto index =
                    static_cast<size_t>((byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1));
                const size_t entry = index * layout.palette_entry;
                // Needed because a short palette is allowed, while the index can be any value its
                // bits hold.
                if (entry + 2 < palette.size()) {
                    out[0] = palette[entry + 2];
                    out[1] = palette[entry + 1];
                    out[2] = palette[entry];
                } else {
                    out[0] = out[1] = out[2] = 0;  // an index past the palette
                }
                out[3] = 255;
                continue;
            }
            if (bits == 24) {
                const uint8_t* pixel = row.data() + x * 3;
                // The file stores blue, green, red, so the order is turned round.
                out[0] = pixel[2];
                out[1] = pixel[1];
                out[2] = pixel[0];
                out[3] = 255;
                continue;
            }
            const size_t size = bits / 8;
            uint32_t pixel = 0;
            for (size_t i = size; i-- > 0;) {
                pixel = (pixel << 8) | row[static_cast<size_t>(x) * size + i];
            }
            out[0] = red.of(pixel, 0);
            out[1] = green.of(pixel, 0);
            out[2] = blue.of(pixel, 0);
            out[3] = alpha.of(pixel, 255);
            any_alpha = any_alpha || out[3] != 0;
        }
    }
    // An alpha channel that is zero in every pixel is taken as unused; kept, it would make the
    // whole picture invisible. One non-zero alpha keeps the values as read. For 24 bits this only
    // writes 255 again.
    if (bits >= 16 && !any_alpha) {
        for (size_t i = 3; i < picture.pixels.size(); i += 4) {
            picture.pixels[i] = 255;
        }
    }
    return picture;
}

}  // namespace quorvane::os
