// The compact binary encoding of every protocol record.
//
// Fields follow each other in declaration order with no names, marks or
// padding: u8 as one byte; other unsigned integers, lengths and counts as
// LEB128 varints (shortest form when written); signed integers zigzag-encoded;
// bool and option marks as one byte 0 or 1; f32 as 4 little-endian bytes;
// texts, byte strings and lists as a length followed by the items; fixed byte
// arrays and IPv4 addresses as their raw octets; a tagged union as its variant
// index followed by the variant's fields. Decoding stops after the value and
// leaves what follows it unread, so newer senders may append fields.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "proto/record.h"
#include "proto/socket_addr.h"

namespace quorvane::proto {

using quorvane::Error;
using quorvane::ErrorKind;
using quorvane::Result;
using quorvane::Status;

using Bytes = std::vector<uint8_t>;

// Decoding failures; the texts are part of what peers and logs see.
inline constexpr std::string_view kEndOfBufferText = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kBadVarintText =
    "Found a varint that did not terminate in its width";
inline constexpr std::string_view kBadBoolText = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kBadOptionText =
    "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view kBadUtf8Text = "Tried to parse invalid utf-8";
inline constexpr std::string_view kDeserializeFailedText = "Deserialization failed";

Error decode_error(std::string_view text);

// The most room a decoder reserves in advance for one list.
inline constexpr size_t kMaxReserveBytes = 1 << 20;

// Appends encoded values to a growable buffer; it cannot fail.
class Writer {
  public:
    explicit Writer(Bytes& out) : out_(out) {}

    void u8(uint8_t value) { out_.push_back(value); }
    void varint(uint64_t value);
    void zigzag(int64_t value) {
        varint((static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
    }
    void f32(float value);
    void raw(std::span<const uint8_t> bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    void bytes(std::span<const uint8_t> bytes) {
        varint(bytes.size());
        raw(bytes);
    }
    void text(std::string_view text) {
        bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    Bytes& buffer() { return out_; }

  private:
    Bytes& out_;
};

// Reads encoded values from the front of a byte span.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> input) : input_(input) {}

    Result<uint8_t> u8();
    // An unsigned varint of at most `bits` bits (16, 32 or 64).
    Result<uint64_t> varint(unsigned bits);
    // A zigzag-encoded signed varint of `bits` bits.
    Result<int64_t> zigzag(unsigned bits);
    Result<float> f32();
    Result<bool> boolean();
    // The option mark: true when a value follows.
    Result<bool> option_mark();
    // A length or element count, refused when it exceeds the bytes left: every
    // element takes at least one byte, so a false length can never make the
    // reader reserve room beyond its input.
    Result<size_t> length();
    // Exactly `count` bytes, without copying.
    Result<std::span<const uint8_t>> take(size_t count);
    Result<Bytes> bytes();
    Result<std::string> text();
    // A variant index, refused at or above `variant_count`.
    Result<uint32_t> tag(size_t variant_count);

    size_t remaining() const { return input_.size() - pos_; }
    std::span<const uint8_t> rest() const { return input_.subspan(pos_); }

  private:
    std::span<const uint8_t> input_;
    size_t pos_ = 0;
};

// ---- Values: write_value / read_value overloads, found by argument lookup. ----

inline void write_value(Writer& w, uint8_t value) {
    w.u8(value);
}
inline void write_value(Writer& w, uint16_t value) {
    w.varint(value);
}
inline void write_value(Writer& w, uint32_t value) {
    w.varint(value);
}
inline void write_value(Writer& w, uint64_t value) {
    w.varint(value);
}
inline void write_value(Writer& w, int16_t value) {
    w.varint(static_cast<uint16_t>((static_cast<uint16_t>(value) << 1) ^ (value >> 15)));
}
inline void write_value(Writer& w, int32_t value) {
    w.varint(static_cast<uint32_t>((static_cast<uint32_t>(value) << 1) ^ (value >> 31)));
}
inline void write_value(Writer& w, int64_t value) {
    w.zigzag(value);
}
inline void write_value(Writer& w, bool value) {
    w.u8(value ? 1 : 0);
}
inline void write_value(Writer& w, float value) {
    w.f32(value);
}
inline void write_value(Writer& w, const std::string& value) {
    w.text(value);
}
inline void write_value(Writer& w, const Bytes& value) {
    w.bytes(value);
}
template <size_t N>
void write_value(Writer& w, const std::array<uint8_t, N>& value) {
    w.raw(value);
}
void write_value(Writer& w, const Ipv4Addr& value);
void write_value(Writer& w, const SocketAddr& value);

Status read_value(Reader& r, uint8_t& out);
Status read_value(Reader& r, uint16_t& out);
Status read_value(Reader& r, uint32_t& out);
Status read_value(Reader& r, uint64_t& out);
Status read_value(Reader& r, int16_t& out);
Status read_value(Reader& r, int32_t& out);
Status read_value(Reader& r, int64_t& out);
Status read_value(Reader& r, bool& out);
Status read_value(Reader& r, float& out);
Status read_value(Reader& r, std::string& out);
Status read_value(Reader& r, Bytes& out);
template <size_t N>
Status read_value(Reader& r, std::array<uint8_t, N>& out) {
    auto bytes = QV_TRY(r.take(N));
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return {};
}
Status read_value(Reader& r, Ipv4Addr& out);
Status read_value(Reader& r, SocketAddr& out);

template <class T>
void write_value(Writer& w, const std::optional<T>& value) {
    w.u8(value ? 1 : 0);
    if (value) {
        write_value(w, *value);
    }
}
template <class T>
Status read_value(Reader& r, std::optional<T>& out) {
    if (!QV_TRY(r.option_mark())) {
        out.reset();
        return {};
    }
    return read_value(r, out.emplace());
}

template <class A, class B>
void write_value(Writer& w, const std::pair<A, B>& value) {
    write_value(w, value.first);
    write_value(w, value.second);
}
template <class A, class B>
Status read_value(Reader& r, std::pair<A, B>& out) {
    QV_TRY(read_value(r, out.first));
    return read_value(r, out.second);
}

template <class T>
void write_value(Writer& w, const std::vector<T>& list) {
    w.varint(list.size());
    for (const T& item : list) {
        write_value(w, item);
    }
}
template <class T>
Status read_value(Reader& r, std::vector<T>& out) {
    if constexpr (Record<T>) {
        static_assert(field_count<T> > 0, "list elements must take at least one byte");
    }
    const size_t count = QV_TRY(r.length());
    out.clear();
    // The count is at most the bytes left, but an element in memory can be far
    // larger than its encoding: reserve at most 1 MiB ahead, grow as elements
    // actually arrive.
    out.reserve(std::min(count, kMaxReserveBytes / sizeof(T)));
    for (size_t i = 0; i < count; ++i) {
        QV_TRY(read_value(r, out.emplace_back()));
    }
    return {};
}

template <Record T>
void write_value(Writer& w, const T& record) {
    std::apply([&](const auto&... field) { (write_value(w, field), ...); }, record.fields());
}
template <Record T>
Status read_value(Reader& r, T& record) {
    Status status;
    // Stops at the first field that fails.
    std::apply([&](auto&... field) { (void)((status = read_value(r, field)) && ...); },
               record.fields());
    return status;
}

namespace detail {
template <class Variant, size_t... I>
Status read_alternative(Reader& r, Variant& value, size_t index, std::index_sequence<I...>) {
    Status status;
    (void)((index == I ? (status = read_value(r, value.template emplace<I>()), true) : false) ||
           ...);
    return status;
}
}  // namespace detail

template <TaggedUnion T>
void write_value(Writer& w, const T& union_value) {
    w.varint(union_value.value.index());
    std::visit([&](const auto& alternative) { write_value(w, alternative); }, union_value.value);
}
template <TaggedUnion T>
Status read_value(Reader& r, T& out) {
    using Variant = decltype(out.value);
    constexpr size_t count = std::variant_size_v<Variant>;
    const uint32_t tag = QV_TRY(r.tag(count));
    return detail::read_alternative(r, out.value, tag, std::make_index_sequence<count>{});
}

// ---- Whole values. ----

template <class T>
struct Decoded {
    T value;
    // What followed the value in the input.
    std::span<const uint8_t> rest;
};

template <class T>
void encode_into(const T& value, Bytes& out) {
    Writer w(out);
    write_value(w, value);
}

// Room reserved up front for one encoded message: most records fit, so a
// message costs one allocation instead of one per doubling.
inline constexpr size_t kEncodeReserveBytes = 64;

template <class T>
Bytes encode_message(const T& value) {
    Bytes out;
    out.reserve(kEncodeReserveBytes);
    encode_into(value, out);
    return out;
}

// Decodes one value from the front of `input`; the rest is handed back.
template <class T>
Result<Decoded<T>> decode_message(std::span<const uint8_t> input) {
    Reader r(input);
    Decoded<T> decoded{};
    QV_TRY(read_value(r, decoded.value));
    decoded.rest = r.rest();
    return decoded;
}

}  // namespace quorvane::proto
