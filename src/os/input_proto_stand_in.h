// Temporary stand-in for the session records the input layers use (InputEvent,
// MouseButtonKind, GamepadState) and the compact encoding of one InputEvent, until the
// protocol library provides them. Same names and fields as the protocol records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane_proto {

enum class MouseButtonKind : uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

struct InputEvent {
    struct MouseMove {
        uint16_t x = 0;
        uint16_t y = 0;
        bool operator==(const MouseMove&) const = default;
    };
    struct MouseButton {
        MouseButtonKind button = MouseButtonKind::Left;
        bool down = false;
        bool operator==(const MouseButton&) const = default;
    };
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
    struct Unicode {
        uint16_t unit = 0;
        bool down = false;
        bool operator==(const Unicode&) const = default;
    };

    std::variant<MouseMove, MouseButton, Wheel, Key, Unicode> value;

    InputEvent() = default;
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, InputEvent>) InputEvent(T&& alternative)
        : value(std::forward<T>(alternative)) {}
    std::size_t tag() const { return value.index(); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const InputEvent&) const = default;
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

namespace stand_in {
inline void put_varint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}
inline void put_zigzag(std::vector<uint8_t>& out, int64_t value) {
    put_varint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}
}  // namespace stand_in

inline std::vector<uint8_t> encode_input_event(const InputEvent& event) {
    using namespace stand_in;
    std::vector<uint8_t> out;
    put_varint(out, event.tag());
    if (auto* move = event.get<InputEvent::MouseMove>()) {
        put_varint(out, move->x);
        put_varint(out, move->y);
    } else if (auto* button = event.get<InputEvent::MouseButton>()) {
        put_varint(out, static_cast<uint8_t>(button->button));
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

}  // namespace quorvane_proto
