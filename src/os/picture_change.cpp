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

// The first byte below `end` where the rows differ; `end` when none does. Eight at a time
// until the eight that differ.
size_t first_difference(const uint8_t* a, const uint8_t* b, size_t end) {
    size_t at = 0;
    for (; at + 8 <= end; at += 8) {
        uint64_t x = 0;
        uint64_t z = 0;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&z, b + at, 8);
        if (x != z) {
            break;
        }
    }
    while (at < end && a[at] == b[at]) {
        ++at;
    }
    return at;
}

// The last byte in [from, end) where the rows differ; `from` when none after it does.
size_t last_difference(const uint8_t* a, const uint8_t* b, size_t from, size_t end) {
    size_t at = end;
    for (; at >= from + 8; at -= 8) {
        uint64_t x = 0;
        uint64_t z = 0;
        std::memcpy(&x, a + at - 8, 8);
        std::memcpy(&z, b + at - 8, 8);
        if (x != z) {
            break;
        }
    }
    while (at > from + 1 && a[at - 1] == b[at - 1]) {
        --at;
    }
    return at > from ? at - 1 : from;
}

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
    for (uint32_t y = top; y <= bottom && (first > 0 || last < bytes - 1); ++y) {
        const uint8_t* x = a.row(y);
        const uint8_t* z = b.row(y);
        // The columns already known to differ need not be looked at again.
        const size_t from = first_difference(x, z, std::min(first, bytes));
        if (from == std::min(first, bytes)) {
            if (first == bytes) {
                continue;  // this row is the same
            }
        } else {
            first = from;
        }
        const size_t to = last_difference(x, z, std::max(last, first), bytes);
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
    return changed_area(before, after, {0, 0, after.width, after.height});
}

PictureArea changed_area(const BgraImage& before, const BgraImage& after,
                         const PictureArea& within) {
    if (before.width != after.width || before.height != after.height) {
        return {0, 0, after.width, after.height};
    }
    const uint32_t left = std::min(within.left, after.width);
    const uint32_t top = std::min(within.top, after.height);
    const uint32_t width = std::min(within.width, after.width - left);
    const uint32_t height = std::min(within.height, after.height - top);
    if (width == 0 || height == 0) {
        return {};
    }
    PictureArea found = changed_in({before.pixel(left, top), before.stride, width, height, 4},
                                   {after.pixel(left, top), after.stride, width, height, 4});
    if (!found.empty()) {
        found.left += left;
        found.top += top;
    }
    return found;
}

}  // namespace quorvane::os
