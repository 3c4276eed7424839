/*
 * Turns an InputPipeMessage into the bytes of one record and back. Encoding dispatches the held
 * variant to PipeRecordWriter, which appends the kind byte and then the body to one buffer.
 * Parsing switches on that byte and checks the size a kind needs before it reads any integer. A
 * refused record gives no message and no reason.
 */
#include "proto/input_pipe.h"

namespace quorvane::proto {

namespace {

// Wire values, kept apart from the variant's index, which starts at 0; the encoder and the parser
// must agree on them.
constexpr uint8_t kInputKind = 1;
constexpr uint8_t kTargetRectKind = 2;
constexpr uint8_t kSecureAttentionKind = 3;
constexpr uint8_t kRestartKind = 4;

void put_u32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Needs at least four bytes and does not check; callers test the size first. The casts come before
// the shifts because a byte would otherwise promote to a signed int.
uint32_t get_u32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// One writer per record kind; the kind byte leads every record.
struct PipeRecordWriter {
    Bytes& out;
    void on(const InputPipeMessage::Input& input) {
        const Bytes event = encode_input_event(input.event);
        out.push_back(kInputKind);
        put_u32(out, static_cast<uint32_t>(event.size()));
        out.insert(out.end(), event.begin(), event.end());
    }
    void on(const InputPipeMessage::TargetRect& rect) {
        out.push_back(kTargetRectKind);
        // Coordinates may be negative: -1 goes out as four 0xFF bytes, and the parser's cast back
        // to int32_t restores it.
        for (int32_t value : {rect.left, rect.top, rect.right, rect.bottom}) {
            put_u32(out, static_cast<uint32_t>(value));
        }
    }
    void on(const InputPipeMessage::SecureAttention&) { out.push_back(kSecureAttentionKind); }
    void on(const InputPipeMessage::Restart&) { out.push_back(kRestartKind); }
};

}  // namespace

Bytes encode_input_pipe_message(const InputPipeMessage& message) {
    Bytes out;
    PipeRecordWriter writer{out};
    dispatch(message, writer);
    return out;
}

std::optional<InputPipeMessage> parse_input_pipe_message(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    switch (bytes[0]) {
        case kInputKind: {
            if (bytes.size() < 5) {
                return std::nullopt;
            }
            const uint64_t length = get_u32(bytes.subspan(1));
            // Subtracting from the size, known to be at least 5 here, cannot wrap. With 12 bytes
            // read, a length of 7 passes and 8 is refused.
            if (bytes.size() - 5 < length) {
                return std::nullopt;
            }
            auto event = decode_input_event(bytes.subspan(5, length));
            if (!event) {
                return std::nullopt;
            }
            return InputPipeMessage::Input{std::move(*event)};
        }
        case kTargetRectKind: {
            if (bytes.size() < kTargetRectMessageSize) {
                return std::nullopt;
            }
            // field(3) reads bytes 13 to 16, the last ones the 17-byte check covers.
            auto field = [&](size_t index) {
                return static_cast<int32_t>(get_u32(bytes.subspan(1 + 4 * index)));
            };
            return InputPipeMessage::TargetRect{field(0), field(1), field(2), field(3)};
        }
        case kSecureAttentionKind:
            return InputPipeMessage::SecureAttention{};
        case kRestartKind:
            if (bytes.size() != 1) {
                return std::nullopt;
            }
            return InputPipeMessage::Restart{};
        default:
            return std::nullopt;
    }
}

}  // namespace quorvane::proto
