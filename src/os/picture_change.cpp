#include "os/picture_change.h"

#include <algorithm>
#include <cstring>

namespace quorvane::os {
namespace {

// One plane of a picture: `rows` rows of `width` units of `unit` bytes each.
struct Plane {
    const uint8_t* data;
    size_t stride;
    uint32_t width;
    uint32_t rows;
    uint32_t unit;

    const uint8_t* row(uint32_t y) const { return data + size_t{y} * stride; }
    size_t row_bytes() const { return size_t{width} * unit; }
};

// Where two planes of the same shape differ, in units and rows; empty when they do not.
PictureArea changed_in(const Plane& a, const Plane& b) {
    const size_t bytes = a.row_bytes();
    auto differs = [&](uint32_t y) { return std::memcmp(a.row(y), b.row(y), bytes) != 0; };
    uint32_t top = 0;
    while (top < a.rows && !differs(top)) {
        ++top;
    }
    if (top == a.rows) {
        return {};
    }
    uint32_t bottom = a.rows - 1;
    while (bottom > top && !differs(bottom)) {
        --bottom;
    }
    size_t first = bytes;
    size_t last = 0;
    for (uint32_t y = top; y <= bottom; ++y) {
        const uint8_t* x = a.row(y);
        const uint8_t* z = b.row(y);
        // The columns already known to differ need not be looked at again.
        size_t from = 0;
        while (from < std::min(first, bytes) && x[from] == z[from]) {
            ++from;
        }
        if (from == bytes) {
            continue;
        }
        first = std::min(first, from);
        size_t to = bytes - 1;
        while (to > std::max(last, from) && x[to] == z[to]) {
            --to;
        }
        last = std::max(last, to);
    }
    const auto left = static_cast<uint32_t>(first / a.unit);
    const auto right = static_cast<uint32_t>(last / a.unit) + 1;
    return {left, top, right - left, bottom - top + 1};
}

}  // namespace

PictureArea changed_area(const Nv12Image& before, const Nv12Image& after) {
    if (before.width != after.width || before.height != after.height) {
        return PictureArea::whole(after);
    }
    const uint32_t chroma_width = (after.width + 1) / 2;
    const uint32_t chroma_rows = (after.height + 1) / 2;
    const PictureArea luma = changed_in({before.y(), before.y_stride, after.width, after.height, 1},
                                        {after.y(), after.y_stride, after.width, after.height, 1});
    const PictureArea chroma =
        changed_in({before.uv(), before.uv_stride, chroma_width, chroma_rows, 2},
                   {after.uv(), after.uv_stride, chroma_width, chroma_rows, 2});
    // Luma widened to whole chroma samples, chroma samples to the pixels they cover.
    PictureArea area;
    if (!luma.empty()) {
        const uint32_t left = luma.left & ~1u;
        const uint32_t top = luma.top & ~1u;
        area = {left, top, luma.left + luma.width - left, luma.top + luma.height - top};
    }
    if (!chroma.empty()) {
        area = unite(area, {chroma.left * 2, chroma.top * 2, chroma.width * 2, chroma.height * 2});
    }
    if (area.empty()) {
        return area;
    }
    const uint32_t right = std::min((area.left + area.width + 1) & ~1u, after.width);
    const uint32_t bottom = std::min((area.top + area.height + 1) & ~1u, after.height);
    return {area.left, area.top, right - area.left, bottom - area.top};
}

PictureArea changed_area(const BgraImage& before, const BgraImage& after) {
    if (before.width != after.width || before.height != after.height) {
        return {0, 0, after.width, after.height};
    }
    return changed_in({before.buffer.data(), before.stride, after.width, after.height, 4},
                      {after.buffer.data(), after.stride, after.width, after.height, 4});
}

}  // namespace quorvane::os
