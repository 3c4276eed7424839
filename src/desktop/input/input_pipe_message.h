// Messages from a host process to the input broker: the first byte is the kind, integers are
// little-endian, and each message is one write.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "os/input_proto_stand_in.h"
#include "os/input_target.h"

namespace quorvane::input {

enum class InputPipeKind : uint8_t {
    Input = 1,            // u32 n, then n bytes: one encoded InputEvent
    TargetRect = 2,       // left, top, right, bottom as i32
    SecureAttention = 3,  // nothing more
    Restart = 4,          // nothing more
};

inline constexpr size_t kTargetRectMessageSize = 17;

std::vector<uint8_t> encode_input_pipe_input(const quorvane_proto::InputEvent& event);
std::array<uint8_t, kTargetRectMessageSize> encode_input_pipe_target(const os::TargetRect& rect);

}  // namespace quorvane::input
