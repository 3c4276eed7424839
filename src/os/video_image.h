// Pictures in system memory: BGRA screen images and NV12 pictures for the
// codecs. Buffers are 64-byte aligned (the SIMD paths of the scaler and the
// codecs want that) and are reused: resizing to a size that fits the current
// allocation does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quorvane::os {

class AlignedBuffer {
  public:
    static constexpr size_t kAlignment = 64;

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }
    // Makes room for `size` bytes; keeps the allocation when it is large enough.
    // The contents are unspecified afterwards.
    void reserve(size_t size);

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> data_;
    size_t capacity_ = 0;
};

inline size_t align_stride(size_t bytes) {
    return (bytes + AlignedBuffer::kAlignment - 1) & ~(AlignedBuffer::kAlignment - 1);
}

struct PictureArea;

// 32-bit pixels in memory order B, G, R, A (X for screen images: the fourth
// byte is not alpha and is ignored by every consumer).
struct BgraImage {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;  // bytes from one row to the next
    AlignedBuffer buffer;

    void resize(uint32_t new_width, uint32_t new_height);
    uint8_t* row(uint32_t y) { return buffer.data() + y * stride; }
    const uint8_t* row(uint32_t y) const { return buffer.data() + y * stride; }
    uint8_t* pixel(uint32_t x, uint32_t y) { return row(y) + size_t{x} * 4; }
    const uint8_t* pixel(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * 4; }
    // Copies size and pixels from `other`, reusing this image's buffer.
    void copy_from(const BgraImage& other);
    // Copies the pixels of `area` from `other`, of this image's size (else all of it).
    void copy_from(const BgraImage& other, const PictureArea& area);
};

// A writable view of an NV12 picture: a luma plane and an interleaved
// half-resolution Cb/Cr plane.
struct Nv12Planes {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t* y = nullptr;
    size_t y_stride = 0;
    uint8_t* uv = nullptr;
    size_t uv_stride = 0;
};

struct Nv12Image {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t y_stride = 0;
    size_t uv_stride = 0;
    AlignedBuffer buffer;  // luma rows, then the chroma rows

    void resize(uint32_t new_width, uint32_t new_height);
    uint8_t* y() { return buffer.data(); }
    const uint8_t* y() const { return buffer.data(); }
    uint8_t* uv() { return buffer.data() + y_stride * height; }
    const uint8_t* uv() const { return buffer.data() + y_stride * height; }
    Nv12Planes planes() { return {width, height, y(), y_stride, uv(), uv_stride}; }
    // Copies size and pixels from `other`, reusing this picture's buffer.
    void copy_from(const Nv12Image& other);
};

// Copies the pixels of `from` into `to`, which has its size.
void copy_planes(const Nv12Planes& from, const Nv12Planes& to);

// A rectangle of a picture, in its pixels from the top left.
struct PictureArea {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;

    bool empty() const { return width == 0 || height == 0; }
    bool operator==(const PictureArea&) const = default;
    static PictureArea whole(const Nv12Image& picture) {
        return {0, 0, picture.width, picture.height};
    }
};

// The smallest rectangle that holds both.
PictureArea unite(const PictureArea& a, const PictureArea& b);

}  // namespace quorvane::os
