/*
 * Splits an H.264 byte stream at its start codes and reads each unit's type from the low five bits
 * of its first byte. For 00 00 00 01 67 42 00 00 00 01 68 CE the walker visits offsets 4 to 6 and
 * 10 to 12, types 7 and 8.
 */
#include "os/video_h264_nal.h"

#include <cstddef>

namespace quorvane::os {
namespace {

// Calls `visit(offset of the NAL header byte, end of the unit)` for each unit.
template <class Visit>
void for_each_nal(std::span<const uint8_t> s, Visit visit) {
    // SIZE_MAX means no start code has been seen yet; bytes before the first one belong to no
    // unit.
    size_t start = SIZE_MAX;
    size_t i = 0;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != SIZE_MAX) {
                // The zero before a four-byte start code belongs to it.
                size_t end = i;
                while (end > start && s[end - 1] == 0) {
                    --end;
                }
                // The range is empty when two start codes follow each other, so visitors must
                // check it before reading the header byte.
                visit(start, end);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < s.size()) {
        visit(start, s.size());
    }
}

}  // namespace

std::vector<uint8_t> nal_types(std::span<const uint8_t> stream) {
    std::vector<uint8_t> types;
    for_each_nal(stream, [&](size_t begin, size_t end) {
        if (begin < end) {
            types.push_back(stream[begin] & 0x1f);
        }
    });
    return types;
}

bool has_sequence_parameter_set(std::span<const uint8_t> stream) {
    // Stops at the first match; `i + 3` stays in range so that the header byte exists.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
            (stream[i + 3] & 0x1f) == kNalSequenceParameterSet) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> parameter_sets(std::span<const uint8_t> stream) {
    std::vector<uint8_t> out;
    for_each_nal(stream, [&](size_t begin, size_t end) {
        if (begin >= end) {
            return;
        }
        uint8_t type = stream[begin] & 0x1f;
        if (type == kNalSequenceParameterSet || type == kNalPictureParameterSet) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), stream.begin() + static_cast<ptrdiff_t>(begin),
                       stream.begin() + static_cast<ptrdiff_t>(end));
        }
    });
    return out;
}

}  // namespace quorvane::os
