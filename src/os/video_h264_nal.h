// Small readers of H.264 Annex B byte streams (start-code separated NAL units).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvane::os {

inline constexpr uint8_t kNalIdrSlice = 5;
inline constexpr uint8_t kNalSequenceParameterSet = 7;
inline constexpr uint8_t kNalPictureParameterSet = 8;

// The NAL unit types in stream order.
std::vector<uint8_t> nal_types(std::span<const uint8_t> stream);

// Whether a start code 00 00 01 is followed by a byte whose low 5 bits are 7
// (a sequence parameter set).
bool has_sequence_parameter_set(std::span<const uint8_t> stream);

// The sequence and picture parameter sets of the stream, each behind a
// four-byte start code, in stream order; empty when there are none.
std::vector<uint8_t> parameter_sets(std::span<const uint8_t> stream);

}  // namespace quorvane::os
