// Temporary stand-in for the protocol records the input layers use (InputEvent,
// MouseButtonKind, GamepadState, InputPipeMessage) and their encodings, until the protocol
// library provides them. Same names, fields and shapes as the protocol records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_proto {

using Bytes = std::vector<uint8_t>;

namespace stand_in {
// The answer for a `Variant` that is not a std::variant; the specialization below handles the real
// ones.
template <class T, class Variant>
struct is_alternative : std::false_type {};
// Compares exact types, so a type that merely converts to an alternative does not count, and an
// empty variant gives false.
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
}  // namespace stand_in

// Gives a struct the common interface of a tagged union. It must come after the `value` member,
// because the constructor's constraint names its type. That constraint admits only the
// alternatives themselves; without it the forwarding constructor would also win over the copy
// constructor for a non-const object of the same struct. The tag is the variant index, which the
// encoders write out.
#define QV_STAND_IN_UNION(Name)                                                              \
    Name() = default;                                                                        \
    template <class T>                                                                       \
    requires ::quorvane_proto::stand_in::is_alternative < std::remove_cvref_t<T>,            \
    decltype(value) > ::value Name(T&& alternative) : value(std::forward<T>(alternative)) {} \
    std::size_t tag() const {                                                                \
        return value.index();                                                                \
    }                                                                                        \
    template <class T>                                                                       \
    bool is() const {                                                                        \
        return std::holds_alternative<T>(value);                                             \
    }                                                                                        \
    template <class T>                                                                       \
    const T* get() const {                                                                   \
        return std::get_if<T>(&value);                                                       \
    }                                                                                        \
    bool operator==(const Name&) const = default;

// The alternatives are empty, so a value carries nothing but which button it is, and two values
// are equal when their tags are.
struct MouseButtonKind {
    struct Left {
        bool operator==(const Left&) const = default;
    };
    struct Right {
        bool operator==(const Right&) const = default;
    };
    struct Middle {
        bool operator==(const Middle&) const = default;
    };
    struct X1 {
        bool operator==(const X1&) const = default;
    };
    struct X2 {
        bool operator==(const X2&) const = default;
    };
    // The order is part of the encoding: Left is 0 and X2 is 4. A default-constructed kind is
    // Left.
    std::variant<Left, Right, Middle, X1, X2> value;
    QV_STAND_IN_UNION(MouseButtonKind)
};

namespace input_event {
// A position relative to the target rectangle, not in pixels: 0 to 65535 covers the whole of each
// axis, whatever its size.
struct MouseMove {
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const MouseMove&) const = default;
};
struct MouseButton {
    MouseButtonKind button;
    bool down = false;
    bool operator==(const MouseButton&) const = default;
};
// Signed turns in fractions of a wheel step; the translator adds them up until they make a whole
// one.
struct Wheel {
    int16_t dx = 0;
    int16_t dy = 0;
    bool operator==(const Wheel&) const = default;
};
struct Key {
    uint16_t scancode = 0;
    bool extended = false;
    bool down = false;
    bool operator==(const Key&) const = default;
};
// One UTF-16 unit, not a whole character: anything beyond U+FFFF takes two of these events, high
// surrogate first.
struct Unicode {
    uint16_t unit = 0;
    bool down = false;
    bool operator==(const Unicode&) const = default;
};
}  // namespace input_event

struct InputEvent {
    using MouseMove = input_event::MouseMove;
    using MouseButton = input_event::MouseButton;
    using Wheel = input_event::Wheel;
    using Key = input_event::Key;
    using Unicode = input_event::Unicode;
    // The position here is the first value of the encoded event, from MouseMove 0 to Unicode 4, so
    // a new alternative can only go at the end without renumbering the others.
    std::variant<MouseMove, MouseButton, Wheel, Key, Unicode> value;
    QV_STAND_IN_UNION(InputEvent)
};

struct GamepadState {
    uint16_t buttons = 0;
    uint8_t left_trigger = 0;
    uint8_t right_trigger = 0;
    int16_t left_x = 0;
    int16_t left_y = 0;
    int16_t right_x = 0;
    int16_t right_y = 0;
    bool operator==(const GamepadState&) const = default;
};

namespace input_pipe_message {
struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
};
struct TargetRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const TargetRect&) const = default;
};
struct SecureAttention {
    bool operator==(const SecureAttention&) const = default;
};
struct Restart {
    bool operator==(const Restart&) const = default;
};
}  // namespace input_pipe_message

struct InputPipeMessage {
    using Input = input_pipe_message::Input;
    using TargetRect = input_pipe_message::TargetRect;
    using SecureAttention = input_pipe_message::SecureAttention;
    using Restart = input_pipe_message::Restart;
    // The order fixes the message type byte, which is the index plus one: Input 1, TargetRect 2,
    // SecureAttention 3, Restart 4.
    std::variant<Input, TargetRect, SecureAttention, Restart> value;
    QV_STAND_IN_UNION(InputPipeMessage)
};

#undef QV_STAND_IN_UNION

// One type byte and four 32-bit edges: 1 + 4 * 4. It has to change together with the TargetRect
// branch of the encoder below.
inline constexpr size_t kTargetRectMessageSize = 17;

namespace stand_in {
// Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. 300
// becomes AC 02, and zero still takes one byte.
inline void put_varint(Bytes& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}
// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. A wheel delta of -120 becomes 239, written EF 01; as a plain 64-bit varint it
// would take ten bytes.
inline void put_zigzag(Bytes& out, int64_t value) {
    put_varint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}
// Lowest byte first whatever the machine's byte order: 0x01020304 is written 04 03 02 01.
inline void put_u32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}
}  // namespace stand_in

// Writes the tag, then the fields in a fixed order with no names or lengths, so a reader must know
// the layout from the tag. Pressing the extended key 0x1C gives 03 1C 01 01.
inline Bytes encode_input_event(const InputEvent& event) {
    using namespace stand_in;
    Bytes out;
    put_varint(out, event.tag());
    if (auto* move = event.get<InputEvent::MouseMove>()) {
        put_varint(out, move->x);
        put_varint(out, move->y);
    } else if (auto* button = event.get<InputEvent::MouseButton>()) {
        // The button is a union itself, but with empty alternatives its tag is all there is to
        // write.
        put_varint(out, button->button.tag());
        out.push_back(button->down ? 1 : 0);
    } else if (auto* wheel = event.get<InputEvent::Wheel>()) {
        put_zigzag(out, wheel->dx);
        put_zigzag(out, wheel->dy);
    } else if (auto* key = event.get<InputEvent::Key>()) {
        put_varint(out, key->scancode);
        out.push_back(key->extended ? 1 : 0);
        out.push_back(key->down ? 1 : 0);
    } else if (auto* unicode = event.get<InputEvent::Unicode>()) {
        put_varint(out, unicode->unit);
        out.push_back(unicode->down ? 1 : 0);
    }
    return out;
}

// SecureAttention and Restart match neither branch and consist of their type byte alone.
inline Bytes encode_input_pipe_message(const InputPipeMessage& message) {
    using namespace stand_in;
    Bytes out;
    out.push_back(static_cast<uint8_t>(message.tag() + 1));
    if (auto* input = message.get<InputPipeMessage::Input>()) {
        Bytes event = encode_input_event(input->event);
        // Varints make the event's length vary, so its size goes ahead of it as four fixed bytes.
        put_u32(out, static_cast<uint32_t>(event.size()));
        out.insert(out.end(), event.begin(), event.end());
    } else if (auto* rect = message.get<InputPipeMessage::TargetRect>()) {
        // The cast keeps the bit pattern of negative edges, which a monitor left of or above the
        // origin has: -1 is written FF FF FF FF.
        put_u32(out, static_cast<uint32_t>(rect->left));
        put_u32(out, static_cast<uint32_t>(rect->top));
        put_u32(out, static_cast<uint32_t>(rect->right));
        put_u32(out, static_cast<uint32_t>(rect->bottom));
    }
    return out;
}

}  // namespace quorvane_proto
