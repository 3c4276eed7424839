// Messages from a host process to the input broker over its local socket. Each
// message is one write; the first byte is the kind, integers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "proto/compact.h"
#include "proto/record.h"
#include "proto/session_records.h"

namespace quorvane::proto {

// The variants of `InputPipeMessage`, defined outside it so that they are
// complete before std::variant looks at them.
namespace input_pipe_message {
// Kind 1: u32 n, then n bytes of one compactly encoded `InputEvent`.
struct Input {
    InputEvent event;
    QV_TUPLE(Input, event)
};
// Kind 2: the host's monitor in virtual-screen pixels, right and bottom exclusive.
struct TargetRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    QV_RECORD(TargetRect, left, top, right, bottom)
};
// Kind 3.
struct SecureAttention {
    QV_UNIT(SecureAttention)
};
// Kind 4.
struct Restart {
    QV_UNIT(Restart)
};
}  // namespace input_pipe_message

struct InputPipeMessage {
    using Input = input_pipe_message::Input;
    using TargetRect = input_pipe_message::TargetRect;
    using SecureAttention = input_pipe_message::SecureAttention;
    using Restart = input_pipe_message::Restart;
    std::variant<Input, TargetRect, SecureAttention, Restart> value;
    QV_UNION(InputPipeMessage)
};

inline constexpr size_t kTargetRectMessageSize = 17;

Bytes encode_input_pipe_message(const InputPipeMessage& message);

// Reads one message as the broker accepts it: an `Input` whose length fits in
// what was read and whose event decodes (bytes after it ignored), a
// `TargetRect` of at least 17 bytes, a `SecureAttention` of any length, a
// `Restart` of exactly one byte. Anything else gives none.
std::optional<InputPipeMessage> parse_input_pipe_message(std::span<const uint8_t> bytes);

}  // namespace quorvane::proto
