/*
 * Builds broker messages as raw bytes, a kind byte followed by fields at fixed offsets, with one
 * helper writing the integers of both the event and the rectangle message.
 */
#include "desktop/input/input_pipe_message.h"

namespace quorvane::input {
namespace {

// Shifts give little-endian order whatever the machine's own: 0x01020304 is written as 04 03 02
// 01. `out` must have room for four bytes.
void put_u32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

std::vector<uint8_t> encode_input_pipe_input(const quorvane_proto::InputEvent& event) {
    std::vector<uint8_t> encoded = quorvane_proto::encode_input_event(event);
    std::vector<uint8_t> message(5 + encoded.size());
    message[0] = static_cast<uint8_t>(InputPipeKind::Input);
    put_u32(&message[1], static_cast<uint32_t>(encoded.size()));
    std::copy(encoded.begin(), encoded.end(), message.begin() + 5);
    return message;
}

std::array<uint8_t, kTargetRectMessageSize> encode_input_pipe_target(const os::TargetRect& rect) {
    std::array<uint8_t, kTargetRectMessageSize> message{};
    message[0] = static_cast<uint8_t>(InputPipeKind::TargetRect);
    // A negative coordinate wraps, so -1 travels as FF FF FF FF and reads back as -1 when taken as
    // i32.
    put_u32(&message[1], static_cast<uint32_t>(rect.left));
    put_u32(&message[5], static_cast<uint32_t>(rect.top));
    put_u32(&message[9], static_cast<uint32_t>(rect.right));
    put_u32(&message[13], static_cast<uint32_t>(rect.bottom));
    return message;
}

}  // namespace quorvane::input
