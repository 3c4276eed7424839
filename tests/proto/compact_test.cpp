/*
 * Pins the compact binary encoding byte by byte: varints, zigzag integers, marks, text, lists,
 * addresses and floats. Expected bytes are written out by hand, because a round trip alone would
 * not notice an encoder and decoder that are wrong in the same way. Failing input goes through
 * error_of, which compares the exact error text and so tells a malformed value from input that
 * ended too soon.
 */
#include "proto/compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quorvane::proto {
namespace {

// Drops the bytes left after the value, so a test that cares about them must call decode_message
// itself. Callers that dereference the result at once rely on the input being valid.
template <class T>
Result<T> decode_as(const Bytes& bytes) {
    auto decoded = decode_message<T>(bytes);
    if (!decoded) {
        return quorvane::fail(decoded.error());
    }
    return decoded->value;
}

// A success comes back as text too, so input that should have failed shows up as a plain mismatch.
template <class T>
std::string error_of(const Bytes& bytes) {
    auto decoded = decode_message<T>(bytes);
    return decoded ? std::string("(decoded)") : decoded.error().full();
}

TEST(CompactVarint, UnsignedBoundsOfEachWidth) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    // A varint holds seven bits a byte, lowest first, with 0x80 set on all but the last. So 300 =
    // 2 * 128 + 44 becomes 0x2C | 0x80 = 0xAC, then 0x02. The largest u64 needs ten bytes: nine
    // carry 63 bits and the last carries one.
    const std::vector<Case> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {65535, {0xFF, 0xFF, 0x03}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::numeric_limits<uint64_t>::max(),
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_message(c.value), c.bytes) << c.value;
        auto back = decode_as<uint64_t>(c.bytes);
        ASSERT_TRUE(back) << c.value;
        EXPECT_EQ(*back, c.value);
    }
    // The encoding does not depend on the width, so narrower types read the same bytes at their
    // own maximum.
    EXPECT_EQ(*decode_as<uint16_t>({0xFF, 0xFF, 0x03}), 65535);
    EXPECT_EQ(*decode_as<uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 4294967295u);
}

TEST(CompactVarint, TooWideOrUnterminatedFails) {
    const std::string varint_error(kBadVarintText);
    // Last allowed byte carrying bits beyond the width.
    EXPECT_EQ(error_of<uint16_t>({0xFF, 0xFF, 0x04}), varint_error);
    // Four bytes carry 28 bits, which leaves four for the fifth: 0x0F is the most it may hold and
    // 0x10 would be bit 32. By the same count the tenth byte of a u64 may hold just one bit.
    EXPECT_EQ(error_of<uint32_t>({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), varint_error);
    EXPECT_EQ(error_of<uint64_t>({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
              varint_error);
    // More bytes than the width allows: 11 bytes for a u64, 4 for a u16.
    EXPECT_EQ(error_of<uint64_t>(Bytes(10, 0x80)), varint_error);
    EXPECT_EQ(
        error_of<uint64_t>({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
        varint_error);
    // The value would be zero and fit, but the length alone refuses it.
    EXPECT_EQ(error_of<uint16_t>({0x80, 0x80, 0x80, 0x00}), varint_error);
    // The input ending inside a varint.
    EXPECT_EQ(error_of<uint32_t>({0x80, 0x80}), std::string(kEndOfBufferText));
    EXPECT_EQ(error_of<uint32_t>({}), std::string(kEndOfBufferText));
}

// Zigzag turns n >= 0 into 2n and n < 0 into -2n - 1, so small negative numbers stay short. For
// -120 that is 239, written 0xEF 0x01; the int16 minimum becomes 65535, which still fits a u16
// varint.
TEST(CompactZigzag, SignedExtremesRoundTrip) {
    EXPECT_EQ(encode_message(int16_t{0}), Bytes({0x00}));
    EXPECT_EQ(encode_message(int16_t{-1}), Bytes({0x01}));
    EXPECT_EQ(encode_message(int16_t{1}), Bytes({0x02}));
    EXPECT_EQ(encode_message(int16_t{-2}), Bytes({0x03}));
    EXPECT_EQ(encode_message(int16_t{-120}), Bytes({0xEF, 0x01}));
    EXPECT_EQ(encode_message(std::numeric_limits<int16_t>::min()), Bytes({0xFF, 0xFF, 0x03}));

    // The argument's type picks the width to decode, so the loops below must declare theirs
    // exactly. A failed ASSERT leaves just this lambda, and the loop goes on to the next value.
    auto round_trip = [](auto value) {
        using T = decltype(value);
        auto back = decode_as<T>(encode_message(value));
        ASSERT_TRUE(back) << value;
        EXPECT_EQ(*back, value);
    };
    for (int16_t v : {std::numeric_limits<int16_t>::min(), int16_t{-1}, int16_t{0},
                      std::numeric_limits<int16_t>::max()}) {
        round_trip(v);
    }
    for (int32_t v : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
        round_trip(v);
    }
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-300},
                      std::numeric_limits<int64_t>::max()}) {
        round_trip(v);
    }
}

TEST(CompactBytes, BoolAndOptionMarksAcceptOnlyZeroOrOne) {
    EXPECT_EQ(*decode_as<bool>({0x00}), false);
    EXPECT_EQ(*decode_as<bool>({0x01}), true);
    EXPECT_EQ(error_of<bool>({0x02}), std::string(kBadBoolText));
    EXPECT_EQ(error_of<bool>({0xFF}), std::string(kBadBoolText));

    EXPECT_EQ(*decode_as<std::optional<uint32_t>>({0x00}), std::nullopt);
    EXPECT_EQ(*decode_as<std::optional<uint32_t>>({0x01, 0x05}), 5u);
    EXPECT_EQ(error_of<std::optional<uint32_t>>({0x02, 0x05}), std::string(kBadOptionText));
}

TEST(CompactText, RefusesInvalidUtf8) {
    EXPECT_EQ(*decode_as<std::string>({0x02, 0xD0, 0x9F}), "П");
    // The length in front is right in all of these, so the text check alone can refuse them. It
    // counts bytes, not characters: "П" above has length 2.
    const std::vector<Bytes> invalid = {
        {0x01, 0xFF},                    // never valid
        {0x02, 0xC0, 0x80},              // overlong NUL
        {0x03, 0xED, 0xA0, 0x80},        // surrogate
        {0x04, 0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
        {0x02, 0xD0, 0x41},              // broken continuation
    };
    for (const auto& bytes : invalid) {
        EXPECT_EQ(error_of<std::string>(bytes), std::string(kBadUtf8Text));
    }
    // The same bytes are a fine byte string.
    EXPECT_EQ(*decode_as<Bytes>({0x01, 0xFF}), Bytes({0xFF}));
}

TEST(CompactLengths, FalseLengthsFailWithoutAllocating) {
    // 2^60 as a length or count, followed by a few bytes: must fail cleanly,
    // not try to reserve room for it.
    Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x02};
    // The ninth byte, 0x10, is shifted by 56 bits, which gives 2^60. The two bytes behind it are
    // valid as elements, so the vectors must fail on the count they cannot fill, not on a bad
    // element.
    EXPECT_EQ(error_of<Bytes>(huge), std::string(kEndOfBufferText));
    EXPECT_EQ(error_of<std::string>(huge), std::string(kEndOfBufferText));
    EXPECT_EQ(error_of<std::vector<uint64_t>>(huge), std::string(kEndOfBufferText));
    EXPECT_EQ(error_of<std::vector<std::string>>(huge), std::string(kEndOfBufferText));
    // One more byte claimed than present.
    EXPECT_EQ(error_of<Bytes>({0x03, 0x01, 0x02}), std::string(kEndOfBufferText));
    EXPECT_EQ(error_of<std::vector<uint32_t>>({0x03, 0x01, 0x02}), std::string(kEndOfBufferText));
}

TEST(CompactDecode, StopsAfterTheValueAndHandsBackTheRest) {
    const Bytes input = {0xAC, 0x02, 0x09, 0x08};
    auto decoded = decode_message<uint32_t>(input);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, 300u);
    EXPECT_EQ(Bytes(decoded->rest.begin(), decoded->rest.end()), Bytes({0x09, 0x08}));
}

TEST(CompactAddresses, SocketAddressEnumForm) {
    // A mark byte comes first, 0 for IPv4 and 1 for IPv6, then the raw address without a length,
    // then the port as a varint. Port 26661 = 37 + 80 * 128 + 1 * 16384 gives 0xA5 0xD0 0x01.
    const SocketAddr v4(asio::ip::make_address("192.0.2.1"), 26661);
    EXPECT_EQ(encode_message(v4), Bytes({0x00, 0xC0, 0x00, 0x02, 0x01, 0xA5, 0xD0, 0x01}));
    const SocketAddr v6(asio::ip::make_address("2001:db8::1"), 26661);
    Bytes v6_bytes = {0x01, 0x20, 0x01, 0x0D, 0xB8};
    v6_bytes.insert(v6_bytes.end(), 11, 0x00);
    v6_bytes.insert(v6_bytes.end(), {0x01, 0xA5, 0xD0, 0x01});
    EXPECT_EQ(encode_message(v6), v6_bytes);
    EXPECT_EQ(*decode_as<SocketAddr>(v6_bytes), v6);

    // With mark 0 or these lengths nothing else would be wrong: four address bytes and port 0
    // follow.
    EXPECT_EQ(error_of<SocketAddr>({0x02, 0, 0, 0, 0, 0}), std::string(kDeserializeFailedText));
    // A port above 65535 is a varint too wide for its u16.
    EXPECT_EQ(error_of<SocketAddr>({0x00, 1, 2, 3, 4, 0x80, 0x80, 0x04}),
              std::string(kBadVarintText));
    EXPECT_EQ(encode_message(Ipv4Addr({192, 168, 1, 20})), Bytes({192, 168, 1, 20}));
}

TEST(CompactScalars, RawByteAndFloat) {
    // A u8 is one raw byte; as a varint 200 would take two, 0xC8 0x01.
    EXPECT_EQ(encode_message(uint8_t{200}), Bytes({200}));
    // The IEEE 754 bits of 1.5 are 0x3FC00000, stored lowest byte first.
    EXPECT_EQ(encode_message(1.5f), Bytes({0x00, 0x00, 0xC0, 0x3F}));
    EXPECT_EQ(*decode_as<float>({0x00, 0x00, 0xC0, 0x3F}), 1.5f);
    EXPECT_EQ(error_of<float>({0x00, 0x00, 0xC0}), std::string(kEndOfBufferText));
}

}  // namespace
}  // namespace quorvane::proto
