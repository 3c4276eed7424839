#include "os/png/png_codec.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>

namespace quorvane::os {
namespace {

// Chunks we never use (text, colour profiles) are dropped; their memory is capped anyway so
// that a compressed text chunk cannot inflate into a large allocation.
constexpr png_alloc_size_t kMaxChunkBytes = 1 << 20;

// Everything that changes between setjmp and a longjmp from libpng lives here, behind a
// pointer, so its value is defined after the jump.
// What a decode holds a picture to.
enum class Limits {
    // A picture from a peer: a side above 8192 and more than 64 MiB of decoded data are
    // refused from the header; more than 16 megapixels after decoding.
    Peer,
    // A picture the desktop's own user copied: any size, depth or colour type is read, as the
    // desktop's clipboard hands any picture over; only more than 16 megapixels is refused,
    // from the header, so that the pixels held never pass 64 MiB.
    Owner,
};

struct DecodeState {
    Limits limits = Limits::Peer;
    std::span<const uint8_t> input;
    size_t offset = 0;
    std::string error;
    RgbaPicture picture;
    std::vector<uint8_t> scratch_row;
    std::vector<png_bytep> rows;
};

struct EncodeState {
    std::vector<uint8_t> output;
    std::string error;
};

template <class State>
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<State*>(png_get_error_ptr(png));
    state->error = message != nullptr ? message : "PNG error";
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, size_t length) {
    auto* state = static_cast<DecodeState*>(png_get_io_ptr(png));
    if (length > state->input.size() - state->offset) {
        png_error(png, "Read Error");
    }
    std::memcpy(out, state->input.data() + state->offset, length);
    state->offset += length;
}

void write_bytes(png_structp png, png_bytep data, size_t length) {
    auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
    state->output.insert(state->output.end(), data, data + length);
}

void flush_bytes(png_structp) {}

struct ReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadHandles() { png_destroy_read_struct(&png, &info, nullptr); }
};

struct WriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteHandles() { png_destroy_write_struct(&png, &info); }
};

// Returns false with `state.error` set when libpng or a limit refuses the file. Kept free of
// objects with destructors: libpng leaves it by longjmp.
bool decode(ReadHandles& handles, DecodeState& state) {
    png_structp png = handles.png;
    png_infop info = handles.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_read_fn(png, &state, read_bytes);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, 128);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (state.limits == Limits::Owner) {
        if (pixels > kMaxImagePixels) {
            state.error = "Картинка больше 16 мегапикселей";
            return false;
        }
    } else if (width > kMaxImageSide || height > kMaxImageSide) {
        state.error = "Image size exceeds limit";
        return false;
    } else if (static_cast<uint64_t>(png_get_rowbytes(png, info)) * height > kMaxDecodedBytes) {
        state.error = "Memory limit exceeded";
        return false;
    }

    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
        state.error = "unexpected PNG row layout";
        return false;
    }

    if (pixels > kMaxImagePixels) {
        // Decoded all the same, into one row, so that a broken file still reports the
        // decoder's text; the picture itself is never held.
        state.scratch_row.resize(static_cast<size_t>(width) * 4);
        for (int pass = 0; pass < passes; ++pass) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, state.scratch_row.data(), nullptr);
            }
        }
        png_read_end(png, nullptr);
        state.error = "Картинка больше 16 мегапикселей";
        return false;
    }
    state.picture.width = width;
    state.picture.height = height;
    state.picture.pixels.resize(static_cast<size_t>(pixels) * 4);
    state.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        state.rows[y] = state.picture.pixels.data() + static_cast<size_t>(y) * width * 4;
    }
    png_read_image(png, state.rows.data());
    png_read_end(png, nullptr);
    return true;
}

bool encode(WriteHandles& handles, EncodeState& state, const RgbaPicture& picture,
            std::vector<png_bytep>& rows) {
    png_structp png = handles.png;
    png_infop info = handles.info;
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_write_fn(png, &state, write_bytes, flush_bytes);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    return true;
}

Result<RgbaPicture> decode_png(std::span<const uint8_t> bytes, Limits limits) {
    if (bytes.size() > kMaxPngBytes) {
        return fail("Картинка больше 32 МиБ");
    }
    auto state = std::make_unique<DecodeState>();
    state->limits = limits;
    state->input = bytes;
    ReadHandles handles;
    handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error<DecodeState>,
                                         on_warning);
    if (handles.png == nullptr) {
        return fail("PNG decoder could not start");
    }
    handles.info = png_create_info_struct(handles.png);
    if (handles.info == nullptr) {
        return fail("PNG decoder could not start");
    }
    if (!decode(handles, *state)) {
        return fail(std::move(state->error));
    }
    return std::move(state->picture);
}

}  // namespace

Result<RgbaPicture> check_png(std::span<const uint8_t> bytes) {
    return decode_png(bytes, Limits::Peer);
}

Result<RgbaPicture> decode_owner_png(std::span<const uint8_t> bytes) {
    return decode_png(bytes, Limits::Owner);
}

Result<std::vector<uint8_t>> encode_png(const RgbaPicture& picture) {
    if (picture.width == 0 || picture.height == 0 || picture.width > 0x7fffffff ||
        picture.height > 0x7fffffff ||
        picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 4) {
        return fail("PNG encoder: picture size does not match its pixels");
    }
    auto state = std::make_unique<EncodeState>();
    WriteHandles handles;
    handles.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state.get(), on_error<EncodeState>,
                                          on_warning);
    if (handles.png == nullptr) {
        return fail("PNG encoder could not start");
    }
    handles.info = png_create_info_struct(handles.png);
    if (handles.info == nullptr) {
        return fail("PNG encoder could not start");
    }
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y) {
        rows[y] = const_cast<png_bytep>(picture.pixels.data()) +
                  static_cast<size_t>(y) * picture.width * 4;
    }
    if (!encode(handles, *state, picture, rows)) {
        return fail(std::move(state->error));
    }
    return std::move(state->output);
}

}  // namespace quorvane::os
