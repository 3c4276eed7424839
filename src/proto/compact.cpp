/*
 * Converts protocol values to bytes and back. Encoding appends to the writer's buffer, while
 * decoding moves one position through the input, so values must be read in the order they were
 * written. The reader's primitives check bounds and ranges, and the read_value overloads build on
 * them, passing a failure up at once. A failed read does not rewind, so the reader may then stand
 * in the middle of a value.
 */
#include "proto/compact.h"

#include <bit>
#include <cstring>

#include "proto/utf8.h"

namespace quorvane::proto {

Error decode_error(std::string_view text) {
    return Error(std::string(text), ErrorKind::Protocol);
}

// Emits seven bits per byte, lowest group first, with the top bit set on every byte but the last:
// 300 becomes 0xAC 0x02, and zero still takes one byte.
void Writer::varint(uint64_t value) {
    while (value >= 0x80) {
        out_.push_back(static_cast<uint8_t>(value) | 0x80);
        value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
}

// Shifting the bit pattern fixes the byte order whatever the machine's own: 1.0 is 0x3F800000 and
// goes out as 00 00 80 3F.
void Writer::f32(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        out_.push_back(static_cast<uint8_t>(bits >> shift));
    }
}

Result<uint8_t> Reader::u8() {
    if (pos_ >= input_.size()) {
        return quorvane::fail(decode_error(kEndOfBufferText));
    }
    return input_[pos_++];
}

Result<uint64_t> Reader::varint(unsigned bits) {
    // Seven payload bits per byte, rounded up: 16 bits allow 3 bytes, 32 allow 5 and 64 allow 10.
    const unsigned max_bytes = (bits + 6) / 7;
    uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        const uint8_t byte = QV_TRY(u8());
        if (i == max_bytes - 1) {
            // The last allowed byte may carry only the bits the width has left.
            const unsigned room = bits - 7 * i;
            // For 16 bits the third byte has room for 2 bits: FF FF 03 gives 65535, while a last
            // byte of 04 is refused. This check is what lets callers narrow the result without
            // losing bits.
            if ((byte & 0x80) != 0 || (byte >> room) != 0) {
                return quorvane::fail(decode_error(kBadVarintText));
            }
        }
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return quorvane::fail(decode_error(kBadVarintText));
}

Result<int64_t> Reader::zigzag(unsigned bits) {
    const uint64_t raw = QV_TRY(varint(bits));
    // The lowest bit holds the sign: raw 4 gives 2, and raw 3 gives 1 ^ -1, which is -2.
    return static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1);
}

Result<float> Reader::f32() {
    auto bytes = QV_TRY(take(4));
    uint32_t bits = 0;
    // Starts from the last byte, since the lowest one comes first in the input.
    for (int i = 3; i >= 0; --i) {
        bits = (bits << 8) | bytes[i];
    }
    return std::bit_cast<float>(bits);
}

Result<bool> Reader::boolean() {
    const uint8_t byte = QV_TRY(u8());
    if (byte > 1) {
        return quorvane::fail(decode_error(kBadBoolText));
    }
    return byte == 1;
}

Result<bool> Reader::option_mark() {
    const uint8_t byte = QV_TRY(u8());
    if (byte > 1) {
        return quorvane::fail(decode_error(kBadOptionText));
    }
    return byte == 1;
}

Result<size_t> Reader::length() {
    const uint64_t count = QV_TRY(varint(64));
    // Compared while still 64 bits wide, so the cast below cannot cut off a large count.
    if (count > remaining()) {
        return quorvane::fail(decode_error(kEndOfBufferText));
    }
    return static_cast<size_t>(count);
}

Result<std::span<const uint8_t>> Reader::take(size_t count) {
    // Comparing with what remains, rather than adding to the position, keeps a huge count from
    // wrapping around.
    if (count > remaining()) {
        return quorvane::fail(decode_error(kEndOfBufferText));
    }
    // The piece points into the input, so it is valid only as long as the caller's buffer; bytes()
    // and text() copy it for that reason.
    auto piece = input_.subspan(pos_, count);
    pos_ += count;
    return piece;
}

Result<Bytes> Reader::bytes() {
    const size_t count = QV_TRY(length());
    auto piece = QV_TRY(take(count));
    return Bytes(piece.begin(), piece.end());
}

Result<std::string> Reader::text() {
    const size_t count = QV_TRY(length());
    auto piece = QV_TRY(take(count));
    // The length counts bytes, not characters, so a wrong one can split a character and fail here.
    if (!is_valid_utf8(piece)) {
        return quorvane::fail(decode_error(kBadUtf8Text));
    }
    return std::string(reinterpret_cast<const char*>(piece.data()), piece.size());
}

Result<uint32_t> Reader::tag(size_t variant_count) {
    const uint64_t tag = QV_TRY(varint(32));
    if (tag >= variant_count) {
        return quorvane::fail(decode_error(kDeserializeFailedText));
    }
    return static_cast<uint32_t>(tag);
}

void write_value(Writer& w, const Ipv4Addr& value) {
    w.raw(value.to_bytes());
}

// The family byte tells the reader whether 4 or 16 octets follow, so no length is written. The
// port is a varint: 443 becomes 0xBB 0x03.
void write_value(Writer& w, const SocketAddr& value) {
    const auto address = value.address();
    if (address.is_v4()) {
        w.u8(0);
        w.raw(address.to_v4().to_bytes());
    } else {
        w.u8(1);
        w.raw(address.to_v6().to_bytes());
    }
    w.varint(value.port());
}

namespace {
// The width of the target type sets the varint limit, so an oversized value fails instead of being
// truncated.
template <class T>
Status read_unsigned(Reader& r, T& out) {
    out = static_cast<T>(QV_TRY(r.varint(sizeof(T) * 8)));
    return {};
}
template <class T>
Status read_signed(Reader& r, T& out) {
    out = static_cast<T>(QV_TRY(r.zigzag(sizeof(T) * 8)));
    return {};
}
}  // namespace

Status read_value(Reader& r, uint8_t& out) {
    out = QV_TRY(r.u8());
    return {};
}
Status read_value(Reader& r, uint16_t& out) {
    return read_unsigned(r, out);
}
Status read_value(Reader& r, uint32_t& out) {
    return read_unsigned(r, out);
}
Status read_value(Reader& r, uint64_t& out) {
    return read_unsigned(r, out);
}
Status read_value(Reader& r, int16_t& out) {
    return read_signed(r, out);
}
Status read_value(Reader& r, int32_t& out) {
    return read_signed(r, out);
}
Status read_value(Reader& r, int64_t& out) {
    return read_signed(r, out);
}
Status read_value(Reader& r, bool& out) {
    out = QV_TRY(r.boolean());
    return {};
}
Status read_value(Reader& r, float& out) {
    out = QV_TRY(r.f32());
    return {};
}
Status read_value(Reader& r, std::string& out) {
    out = QV_TRY(r.text());
    return {};
}
Status read_value(Reader& r, Bytes& out) {
    out = QV_TRY(r.bytes());
    return {};
}

Status read_value(Reader& r, Ipv4Addr& out) {
    Ipv4Addr::bytes_type octets{};
    QV_TRY(read_value(r, octets));
    out = Ipv4Addr(octets);
    return {};
}

Status read_value(Reader& r, SocketAddr& out) {
    // Read as a varint although written as a plain byte; the two agree for values below 0x80.
    const uint32_t family = QV_TRY(r.tag(2));
    asio::ip::address address;
    if (family == 0) {
        asio::ip::address_v4::bytes_type octets{};
        QV_TRY(read_value(r, octets));
        address = asio::ip::address_v4(octets);
    } else {
        asio::ip::address_v6::bytes_type octets{};
        QV_TRY(read_value(r, octets));
        address = asio::ip::address_v6(octets);
    }
    uint16_t port = 0;
    QV_TRY(read_value(r, port));
    // Assigned only once every part has been read, so a failure leaves the caller's address
    // unchanged.
    out = SocketAddr(address, port);
    return {};
}

}  // namespace quorvane::proto
