// Records outside the session and rendezvous message sets: the input pipe,
// the secure-desktop section header, clipboard replies, wake grants and beacons.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "proto/clipboard_records.h"
#include "proto/debug_text.h"
#include "proto/input_pipe.h"
#include "proto/secure_screen.h"
#include "proto/wake_records.h"

namespace quorvane::proto {
namespace {

// Input is the kind byte 01, a four-byte little-endian length, then the event. The key event 03 1C
// 01 01 gives length 4 and nine bytes in all.
TEST(InputPipe, AcceptsWhatTheBrokerAccepts) {
    const InputEvent key = InputEvent::Key{0x1C, true, true};
    const Bytes input = encode_input_pipe_message(InputPipeMessage::Input{key});
    EXPECT_EQ(input, Bytes({0x01, 0x04, 0x00, 0x00, 0x00, 0x03, 0x1C, 0x01, 0x01}));
    const Bytes rect = encode_input_pipe_message(InputPipeMessage::TargetRect{-1920, 0, 0, 1080});
    // The kind byte and four 32-bit numbers make 17 bytes, which the rows of 16 and 18 bytes below
    // surround.
    ASSERT_EQ(rect.size(), kTargetRectMessageSize);

    auto with_extra = [](Bytes bytes, size_t extra) {
        bytes.insert(bytes.end(), extra, 0xEE);
        return bytes;
    };
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<InputPipeMessage> expected;
    };
    // How strict the size check is depends on the kind. Input and TargetRect need their full size
    // and ignore what follows, SecureAttention ignores extra bytes, and Restart must be exactly
    // one byte. In the 2^32-1 row, adding the five header bytes in 32 bits would wrap to 4 and
    // seem to fit the six bytes present.
    const std::vector<Case> cases = {
        {"input", input, InputPipeMessage::Input{key}},
        {"input with bytes after the event", with_extra(input, 2), InputPipeMessage::Input{key}},
        {"input longer than read", Bytes(input.begin(), input.end() - 1), std::nullopt},
        {"input length 2^32-1", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, std::nullopt},
        {"input too short for its length field", {0x01, 0x00, 0x00}, std::nullopt},
        {"input that does not decode", {0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x05}, std::nullopt},
        {"rect", rect, InputPipeMessage::TargetRect{-1920, 0, 0, 1080}},
        {"rect of 18 bytes", with_extra(rect, 1), InputPipeMessage::TargetRect{-1920, 0, 0, 1080}},
        {"rect of 16 bytes", Bytes(rect.begin(), rect.end() - 1), std::nullopt},
        {"secure attention with extra bytes",
         {0x03, 0x01, 0x02},
         InputPipeMessage::SecureAttention{}},
        {"restart", {0x04}, InputPipeMessage::Restart{}},
        {"restart with a payload byte", {0x04, 0x00}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"kind 0", {0x00}, std::nullopt},
        {"kind 5", {0x05}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_input_pipe_message(c.bytes), c.expected) << c.name;
    }
}

// Negative coordinates and a negative wheel step check that signs survive.
TEST(InputPipe, EveryKindReadsBackAsWritten) {
    const std::vector<InputPipeMessage> messages = {
        InputPipeMessage::Input{InputEvent::Wheel{0, -120}},
        InputPipeMessage::TargetRect{-1920, -5, 0, 1080},
        InputPipeMessage::SecureAttention{},
        InputPipeMessage::Restart{},
    };
    for (const auto& message : messages) {
        EXPECT_EQ(parse_input_pipe_message(encode_input_pipe_message(message)), message)
            << debug_text(message);
    }
}

TEST(SecureScreen, HeaderLayoutAndBounds) {
    // The section is the 24-byte header plus 3840 × 2160 pixels of 4 bytes: 24 + 33177600.
    EXPECT_EQ(secure_screen::kSectionSize, 33177624u);
    std::array<uint8_t, secure_screen::kHeaderSize> bytes{};
    const SecureScreenHeader header{0x0102030405060708, 3840, 2160, 15360, 1};
    write_secure_screen_header(header, bytes);
    // The first field takes eight bytes, lowest first. The four-byte fields follow at 8, 12, 16
    // and 20.
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 0x00);  // 3840 = 0x0F00, little-endian
    EXPECT_EQ(bytes[9], 0x0F);
    EXPECT_EQ(bytes[20], 0x01);
    EXPECT_EQ(read_secure_screen_header(bytes), header);

    // This header sits on the limit: a stride of 15360 is exactly 4 × 3840 and, times 2160 rows,
    // fills the pixel area.
    EXPECT_TRUE(secure_screen_header_in_bounds(header));
    // One row of 3841 pixels would easily fit the pixel area, so it is the width limit itself that
    // refuses it.
    EXPECT_FALSE(secure_screen_header_in_bounds({0, 3841, 1, 3841 * 4, 1}));
    EXPECT_FALSE(secure_screen_header_in_bounds({0, 0, 1, 0, 1}));
    EXPECT_FALSE(secure_screen_header_in_bounds({0, 100, 100, 399, 1}));  // stride < 4 × width
    // A stride that would run past the pixel area, even in 32-bit overflow terms.
    EXPECT_FALSE(secure_screen_header_in_bounds({0, 1, 2160, 0xFFFFFFFF, 1}));
}

TEST(ClipboardRecords, ReplyAcceptsOnlyWellFormedBytes) {
    const ClipboardReply ok{true, ""};
    EXPECT_EQ(encode_clipboard_reply(ok), Bytes({0x01, 0x00}));
    EXPECT_EQ(*decode_clipboard_reply(Bytes{0x01, 0x00, 0x99}), ok);
    // The flag must be 0 or 1. In the next line the text has length 1, but its byte FF is not
    // valid UTF-8. Offer tag 4 is one past Empty, the last.
    EXPECT_FALSE(decode_clipboard_reply(Bytes{0x02, 0x00}));
    EXPECT_FALSE(decode_clipboard_reply(Bytes{0x00, 0x01, 0xFF}));
    EXPECT_FALSE(decode_clipboard_offer(Bytes{0x04}));
}

TEST(WakeRecords, GrantEncodingIsTheSignedLayout) {
    const Grant grant{Bytes(32, 0xA1), Bytes(32, 0xB2), {"102233445566"}, 300, Bytes(64, 0xC3)};
    Bytes out = {0xEE};  // encode_grant appends
    encode_grant(grant, out);
    // The sum is the byte already there, two blocks of a length byte and 32 bytes, a list count, a
    // length byte with 12 characters, the two-byte varint and a block of 1 + 64. The indexes below
    // are its running totals.
    ASSERT_EQ(out.size(), 1 + 33 + 33 + 1 + 13 + 2 + 65);
    EXPECT_EQ(out[1], 0x20);
    EXPECT_EQ(out[34], 0x20);
    EXPECT_EQ(out[67], 0x01);
    EXPECT_EQ(out[68], 0x0C);
    EXPECT_EQ(out[81], 0xAC);  // 300 as a varint
    EXPECT_EQ(out[82], 0x02);
    EXPECT_EQ(out[83], 0x40);
}

TEST(WakeRecords, BeaconPayloads) {
    const Beacon beacon{Bytes(32, 1), "10:22:33:44:55:66", Ipv4Addr({192, 168, 1, 5}),
                        24,           (uint64_t{1} << 30), Bytes(64, 2)};
    Bytes payload = encode_beacon(beacon);
    // The parts are 33 for the first block, 18 for the text, 4 raw address octets, 1 for the 24, 5
    // for 2^30 as a varint and 65 for the last block. The address thus starts at 33 + 18 = 51.
    EXPECT_EQ(payload.size(), 126u);  // 128 with the two-byte control marker
    EXPECT_EQ(payload[51], 192);
    EXPECT_EQ(payload[55], 24);
    EXPECT_EQ(*decode_beacon(payload), beacon);

    Bytes extended = payload;
    extended.push_back(0);
    EXPECT_EQ(*decode_beacon(extended), beacon);
    EXPECT_FALSE(decode_beacon(Bytes(payload.begin(), payload.end() - 1)));
    // One extra byte is ignored, but a payload above kMaxBeaconPayload is refused even though it
    // begins with a complete beacon.
    extended.resize(kMaxBeaconPayload + 1, 0);
    EXPECT_FALSE(decode_beacon(extended));
}

}  // namespace
}  // namespace quorvane::proto
