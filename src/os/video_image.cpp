/*
 * Manages the memory of BGRA and NV12 pictures and copies pixels between them. Resizing derives
 * strides rounded up to 64 bytes and reserves one buffer for the whole picture; copies then go row
 * by row wherever strides may differ.
 */
#include "os/video_image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quorvane::os {

void AlignedBuffer::reserve(size_t size) {
    if (size <= capacity_ && data_) {
        return;
    }
    // aligned_alloc wants a multiple of the alignment, so 0 bytes becomes 64 and 100 becomes 128.
    size_t rounded = align_stride(size == 0 ? 1 : size);
    auto* memory = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, rounded));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // Frees the old block without copying it, so pointers taken earlier become invalid.
    data_.reset(memory);
    capacity_ = rounded;
}

void BgraImage::resize(uint32_t new_width, uint32_t new_height) {
    width = new_width;
    height = new_height;
    stride = align_stride(size_t{new_width} * 4);
    buffer.reserve(stride * new_height);
}

namespace {

// Copies `width` × `height` pixels of an NV12 picture into `to`.
void copy_nv12(uint32_t width, uint32_t height, const uint8_t* y, size_t y_stride,
               const uint8_t* uv, size_t uv_stride, const Nv12Planes& to) {
    for (uint32_t row = 0; row < height; ++row) {
        std::memcpy(to.y + row * to.y_stride, y + row * y_stride, width);
    }
    // Odd widths round up to a whole Cb/Cr pair: 5 pixels need 3 pairs, 6 bytes.
    const size_t chroma_bytes = size_t{(width + 1) / 2} * 2;
    for (uint32_t row = 0; row < (height + 1) / 2; ++row) {
        std::memcpy(to.uv + row * to.uv_stride, uv + row * uv_stride, chroma_bytes);
    }
}

}  // namespace

void BgraImage::copy_from(const BgraImage& other) {
    if (width != other.width || height != other.height) {
        resize(other.width, other.height);
    }
    // With equal strides one copy covers all rows, padding included.
    if (stride == other.stride) {
        std::memcpy(buffer.data(), other.buffer.data(), stride * height);
        return;
    }
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(row(y), other.row(y), size_t{width} * 4);
    }
}

void BgraImage::copy_from(const BgraImage& other, const PictureArea& area) {
    // `left` and `top` are tested first, so that the unsigned subtractions after them cannot wrap.
    if (width != other.width || height != other.height || area.left > width || area.top > height ||
        area.width > width - area.left || area.height > height - area.top) {
        copy_from(other);
        return;
    }
    for (uint32_t y = area.top; y < area.top + area.height; ++y) {
        std::memcpy(pixel(area.left, y), other.pixel(area.left, y), size_t{area.width} * 4);
    }
}

void Nv12Image::resize(uint32_t new_width, uint32_t new_height) {
    width = new_width;
    height = new_height;
    y_stride = align_stride(new_width);
    // Chroma: (width + 1) / 2 pairs of bytes per row, (height + 1) / 2 rows.
    uv_stride = align_stride(size_t{(new_width + 1) / 2} * 2);
    // A 5x3 picture has both strides 64 and takes 64 * 3 + 64 * 2 = 320 bytes.
    buffer.reserve(y_stride * new_height + uv_stride * ((new_height + 1) / 2));
}

void Nv12Image::copy_from(const Nv12Image& other) {
    resize(other.width, other.height);
    copy_nv12(width, height, other.y(), other.y_stride, other.uv(), other.uv_stride, planes());
}

void copy_planes(const Nv12Planes& from, const Nv12Planes& to) {
    copy_nv12(std::min(from.width, to.width), std::min(from.height, to.height), from.y,
              from.y_stride, from.uv, from.uv_stride, to);
}

PictureArea unite(const PictureArea& a, const PictureArea& b) {
    // An empty area is skipped, because its position would otherwise stretch the result.
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    const uint32_t left = std::min(a.left, b.left);
    const uint32_t top = std::min(a.top, b.top);
    const uint32_t right = std::max(a.left + a.width, b.left + b.width);
    const uint32_t bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

}  // namespace quorvane::os
