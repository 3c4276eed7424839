/*
 * Pins the wire form and the log text of the session, rendezvous and clipboard messages. List
 * builders return one sample per variant, ordered by tag, and a shared template encodes each
 * sample, decodes it and compares, with and without trailing bytes. Round trips alone would miss a
 * change made alike to encoder and decoder, so another test compares chosen messages with literal
 * bytes. Others cover unknown nested tags, the optional last field of the frame header and the
 * debug text. The tests share only constants and freshly built samples, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "proto/clipboard_records.h"
#include "proto/debug_text.h"
#include "proto/rv_messages.h"
#include "proto/session_messages.h"

namespace quorvane::proto {
namespace {

// One IPv4 and one IPv6 address, so lists holding both exercise the two families of the address
// encoding. The port 26661 needs a three-byte varint, A5 D0 01, which the Registered case below
// spells out.
const SocketAddr kServer(asio::ip::make_address("192.0.2.1"), 26661);
const SocketAddr kViewer6(asio::ip::make_address("2001:db8::7"), 40000);

// Each byte block has its own fill value. The first two are both 32 bytes long, so a decoder that
// swapped them would still get the lengths right, and only the differing contents make the
// comparison fail.
Grant sample_grant() {
    return Grant{Bytes(32, 1), Bytes(32, 2), {"102233445566"}, 1700000000, Bytes(64, 3)};
}
Request sample_request() {
    return Request{sample_grant(), "102233445566", 1700000001, 42, Bytes(64, 4)};
}
Receipt sample_receipt() {
    return Receipt{Bytes(32, 5), Bytes(32, 6), Bytes(64, 7)};
}
InputEvent wheel(int16_t dx, int16_t dy) {
    return InputEvent::Wheel{dx, dy};
}

// The position in the list is the tag: expect_round_trips requires sample i to report tag i. A new
// variant goes at the place of its tag, and the count in EveryVariantRoundTrips has to grow with
// it. The Cyrillic texts take more bytes than characters, so a length counted in characters would
// cut them short. The two adapters cover an address present and absent.
std::vector<HostMessage> every_host_message() {
    return {
        HostMessage::Hello{1, {9, 9}},
        HostMessage::Confirm{{1, 2, 3}},
        HostMessage::AuthFailed{"Неверный пароль"},
        HostMessage::SessionInfo{
            {"компьютер", 1920, 1080, VideoCodec::H264{}, "libx264", feature::kAlways}},
        HostMessage::Pong{1500, 99},
        HostMessage::CursorPos{65535, 0, true},
        HostMessage::Hello2{kProtocolVersion, Bytes(33, 1), Bytes(33, 2)},
        HostMessage::Clipboard{"текст"},
        HostMessage::Notice{"Перезагрузка запрошена."},
        HostMessage::Audio{{7, Bytes(1275, 0xAA)}},
        HostMessage::AudioStatus{true, false, "Владелец ограничил доступ к звуку"},
        HostMessage::WakeAdapters{{{"eth0", "10:22:33:44:55:66", true, true,
                                    std::pair(Ipv4Addr({192, 168, 1, 20}), uint8_t{24})},
                                   {"wlan0", "10:22:33:44:55:67", false, false, std::nullopt}}},
        HostMessage::WakeAccess{sample_grant()},
        HostMessage::Monitors{{{1, 1920, 1080}, {2, 2560, 1440}}},
    };
}

// Some samples sit at the edges of their fields: 123456789012 does not fit in 32 bits, and the
// gamepad sample includes -32768 and 32767, the ends of the signed 16-bit range.
std::vector<ViewerMessage> every_viewer_message() {
    return {
        ViewerMessage::Hello{1, {9}},
        ViewerMessage::Confirm{{1}},
        ViewerMessage::FrameAck{123456789012},
        ViewerMessage::RequestKeyframe{},
        ViewerMessage::Ping{1500},
        ViewerMessage::Input{InputEvent::MouseMove{100, 65535}},
        ViewerMessage::Hello2{kProtocolVersion, Bytes(33, 1), Bytes(33, 2)},
        ViewerMessage::Confirm2{Bytes(32, 1), Bytes(32, 2)},
        ViewerMessage::SetQuality{Quality::MaxHeight{720}},
        ViewerMessage::Clipboard{"буфер\n"},
        ViewerMessage::SecureAttention{},
        ViewerMessage::ClipboardSync{true},
        ViewerMessage::Restart{},
        ViewerMessage::AudioControl{true, true},
        ViewerMessage::Microphone{{8, {1, 2, 3}}},
        ViewerMessage::GetWakeAdapters{},
        ViewerMessage::GetWakeAccess{Bytes(32, 9)},
        ViewerMessage::Gamepad{{0xFFFF, 255, 0, -32768, 32767, -1, 1}},
        ViewerMessage::GetMonitors{},
        ViewerMessage::SelectMonitor{3},
        ViewerMessage::MonitorInput{2, InputEvent::MouseButton{MouseButtonKind::X2{}, true}},
    };
}

// The two Reserved entries keep tags 3 and 4 occupied. Without them GetStatus would move from tag
// 5 to 3, and the messages after it would shift as well.
std::vector<RvClientMessage> every_rv_client_message() {
    return {
        RvClientMessage::Register{
            kRvProtocolVersion, Bytes(32, 1), Bytes(64, 2), {kServer, kViewer6}},
        RvClientMessage::Accept{300},
        RvClientMessage::Connect{kRvProtocolVersion, 123456789},
        RvClientMessage::Reserved3{},
        RvClientMessage::Reserved4{"x"},
        RvClientMessage::GetStatus{{123456789, 987654321}},
        RvClientMessage::GetRelayServers{},
        RvClientMessage::AnnounceRoutes{{{kServer, 5}, {kViewer6, 6}}},
        RvClientMessage::GetRoutes{{1, 2}},
        RvClientMessage::RelayWake{"102233445566", Bytes(32, 1)},
        RvClientMessage::GetWakeSupport{},
        RvClientMessage::WakeNeighbours{{{Bytes(32, 1), "102233445566"}}},
        RvClientMessage::GetWakeHelpers{Bytes(32, 1), "102233445566"},
        RvClientMessage::AutoWake{7, sample_request(), Bytes(64, 8)},
        RvClientMessage::WakeJobDone{7, WakeJobResult::Done{sample_receipt()}},
    };
}

// Status lists one host with the optional number and one without, so a decoder that misread the
// optional part would lose its place in the list.
std::vector<RvServerMessage> every_rv_server_message() {
    return {
        RvServerMessage::Registered{123456789, kServer},
        RvServerMessage::Incoming{77, kViewer6, 0x00ABCDEF},
        RvServerMessage::Target{{kServer, kViewer6}, 12},
        RvServerMessage::Error{"нет такого ID"},
        RvServerMessage::Release{{1}, {2}},
        RvServerMessage::File{1 << 20},
        RvServerMessage::Status{{{5, true, 1200}, {6, false, std::nullopt}}},
        RvServerMessage::RelayServers{{kServer}},
        RvServerMessage::Routes{{{{5, true, std::nullopt}, {{kServer, 9}}}}},
        RvServerMessage::WakeSent{Bytes(32, 1)},
        RvServerMessage::WakeSupport{},
        RvServerMessage::WakeHelpers{{{11, Bytes(32, 1)}}},
        RvServerMessage::WakeCommand{3, sample_request()},
        RvServerMessage::AutoWakeDone{sample_receipt()},
    };
}

// Every variant, in tag order, survives encoding and decoding unchanged, and
// decodes the same with extra bytes behind it.
template <class Message>
void expect_round_trips(const std::vector<Message>& samples, size_t variant_count) {
    // A failed ASSERT leaves only this function, so one broken message set does not keep the
    // caller from checking the next. Equal sizes here and equal tag and index below together prove
    // that tags 0 to variant_count - 1 have one sample each.
    ASSERT_EQ(samples.size(), variant_count);
    for (size_t i = 0; i < samples.size(); ++i) {
        const Message& message = samples[i];
        ASSERT_EQ(message.tag(), i);
        Bytes bytes = encode_message(message);
        EXPECT_EQ(bytes.front(), i);
        auto back = decode_message<Message>(bytes);
        ASSERT_TRUE(back) << debug_text(message) << ": " << back.error().full();
        EXPECT_EQ(back->value, message) << debug_text(message);
        EXPECT_TRUE(back->rest.empty());

        // Appended bytes must come back in rest, neither consumed nor refused.
        bytes.insert(bytes.end(), {0x01, 0x02, 0x03});
        auto extended = decode_message<Message>(bytes);
        ASSERT_TRUE(extended);
        EXPECT_EQ(extended->value, message);
        EXPECT_EQ(extended->rest.size(), 3u);
    }
    // The first tag past the end is refused.
    const Bytes unknown = {static_cast<uint8_t>(variant_count)};
    // With 14 host messages the tags run from 0 to 13, so the single byte 14 is the lowest one
    // without a variant.
    auto refused = decode_message<Message>(unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), std::string(kDeserializeFailedText));
}

TEST(Messages, EveryVariantRoundTrips) {
    // The counts are written out, so a sample dropped from a list fails the size check instead of
    // quietly shrinking the coverage.
    expect_round_trips(every_host_message(), 14);
    expect_round_trips(every_viewer_message(), 21);
    expect_round_trips(every_rv_client_message(), 15);
    expect_round_trips(every_rv_server_message(), 14);
    expect_round_trips(
        std::vector<ClipboardOffer>{ClipboardOffer::Text{262144}, ClipboardOffer::Png{1},
                                    ClipboardOffer::Files{{{"a/b.txt", 5, false}, {"a", 0, true}}},
                                    ClipboardOffer::Empty{}},
        4);
}

// Unsigned numbers are varints, seven bits a byte with the lowest first: 720 becomes D0 05. Signed
// wheel steps are zigzag coded first: -1 becomes 1, 300 becomes 600, written D8 04, and -120
// becomes 239, written EF 01.
TEST(Messages, KnownEncodings) {
    struct Case {
        std::string name;
        Bytes actual;
        Bytes expected;
    };
    // Reading one row: Status with rtt is tag 06, one host 01, id 05, online 01, then 01 for a
    // value present and B0 09 for 1200. Without the value, those last three bytes shrink to a
    // single 00. A nested enum writes a tag of its own, as in WakeJobDone: 0E, number 07, Failed
    // 01, then text length 01 and x as 78.
    const std::vector<Case> cases = {
        {"Wheel -1, 300", encode_input_event(wheel(-1, 300)), {0x02, 0x01, 0xD8, 0x04}},
        {"Wheel 0, -120", encode_input_event(wheel(0, -120)), {0x02, 0x00, 0xEF, 0x01}},
        {"Key 0x1C",
         encode_input_event(InputEvent::Key{0x1C, true, true}),
         {0x03, 0x1C, 0x01, 0x01}},
        {"X2 down",
         encode_input_event(InputEvent::MouseButton{MouseButtonKind::X2{}, true}),
         {0x01, 0x04, 0x01}},
        {"SetQuality 720",
         encode_viewer_message(ViewerMessage::SetQuality{Quality::MaxHeight{720}}),
         {0x08, 0x02, 0xD0, 0x05}},
        {"Gamepad neutral",
         encode_viewer_message(ViewerMessage::Gamepad{}),
         {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"Connect",
         encode_rv_client_message(RvClientMessage::Connect{2, 123456789}),
         {0x02, 0x02, 0x95, 0x9A, 0xEF, 0x3A}},
        {"GetRelayServers", encode_rv_client_message(RvClientMessage::GetRelayServers{}), {0x06}},
        {"GetWakeSupport", encode_rv_client_message(RvClientMessage::GetWakeSupport{}), {0x0A}},
        {"Reserved3", encode_rv_client_message(RvClientMessage::Reserved3{}), {0x03}},
        {"WakeJobDone failed",
         encode_rv_client_message(RvClientMessage::WakeJobDone{7, WakeJobResult::Failed{"x"}}),
         {0x0E, 0x07, 0x01, 0x01, 0x78}},
        {"Registered",
         encode_rv_server_message(RvServerMessage::Registered{123456789, kServer}),
         {0x00, 0x95, 0x9A, 0xEF, 0x3A, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xA5, 0xD0, 0x01}},
        {"Status with rtt",
         encode_rv_server_message(RvServerMessage::Status{{{5, true, 1200}}}),
         {0x06, 0x01, 0x05, 0x01, 0x01, 0xB0, 0x09}},
        {"Status without rtt",
         encode_rv_server_message(RvServerMessage::Status{{{5, true, std::nullopt}}}),
         {0x06, 0x01, 0x05, 0x01, 0x00}},
        {"AutoWakeDone empty",
         encode_rv_server_message(RvServerMessage::AutoWakeDone{}),
         {0x0D, 0x00, 0x00, 0x00}},
        {"Empty clipboard", encode_clipboard_offer(ClipboardOffer::Empty{}), {0x03}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(Messages, WakeAdapterAddressIsRawOctets) {
    const WakeAdapter with{"eth0", "m", true, true,
                           std::pair(Ipv4Addr({192, 168, 1, 20}), uint8_t{24})};
    const Bytes with_bytes = encode_message(with);
    EXPECT_EQ(Bytes(with_bytes.end() - 6, with_bytes.end()),
              Bytes({0x01, 0xC0, 0xA8, 0x01, 0x14, 0x18}));
    const WakeAdapter without{"eth0", "m", true, true, std::nullopt};
    EXPECT_EQ(encode_message(without).back(), 0x00);
}

// An unknown tag deep inside a message must fail the whole decode rather than yield a partly
// filled value.
TEST(Messages, NestedEnumsRefuseUnknownTags) {
    // MouseButton with button tag 5.
    EXPECT_FALSE(decode_input_event(Bytes{0x01, 0x05, 0x01}));
    // SessionInfo with codec tag 1.
    Bytes info =
        encode_host_message(HostMessage::SessionInfo{{"h", 1, 1, VideoCodec::H264{}, "e", 0}});
    // Index 5 holds only because the name has one letter and width and height are below 128, so
    // that each takes one byte. Larger sample values would move the codec tag.
    info[5] = 0x01;  // tag, text "h" (2 bytes), width, height, then the codec
    auto decoded = decode_host_message(info);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full(), std::string(kDeserializeFailedText));
    // A socket address whose family is 2.
    EXPECT_FALSE(decode_rv_server_message(Bytes{0x00, 0x05, 0x02, 1, 2, 3, 4, 5}));
    // Any u32 height is fine on the wire, even one the text form refuses.
    auto low = decode_viewer_message(Bytes{0x08, 0x02, 0x64});
    ASSERT_TRUE(low);
    // 0x64 is 100, while parse_quality takes heights from 240 up. Code that receives a height from
    // the wire has to expect values outside the text range.
    EXPECT_EQ(*low, ViewerMessage(ViewerMessage::SetQuality{Quality::MaxHeight{100}}));
}

// The monitor is a trailing field in which 0 stands for not named. A zero is left out, and a
// header that ends before the field reads back as 0.
TEST(FrameHeaderCoding, MonitorIsWrittenOnlyWhenNamed) {
    FrameHeader header{1, 2, 3, true, 1920, 1080, 5000, 0};
    const Bytes without = encode_frame_header(header);
    header.monitor = 3;
    const Bytes with = encode_frame_header(header);
    ASSERT_EQ(with.size(), without.size() + 1);
    EXPECT_EQ(with.back(), 0x03);
    EXPECT_EQ(Bytes(with.begin(), with.end() - 1), without);

    EXPECT_EQ(decode_frame_header(without)->monitor, 0u);
    EXPECT_EQ(*decode_frame_header(with), header);
    Bytes with_extra = with;
    with_extra.push_back(0x77);
    // Bytes after the monitor are ignored. Bytes after a header without a monitor would instead be
    // read as the monitor, so nothing may follow a header that leaves it out.
    EXPECT_EQ(*decode_frame_header(with_extra), header);
    // A monitor field cut short is an error, not a silent 0.
    Bytes cut = without;
    // The high bit of 0x80 announces another varint byte, which never comes.
    cut.push_back(0x80);
    EXPECT_FALSE(decode_frame_header(cut));
}

// The shape follows the kind of variant: named fields in braces, a single unnamed value in
// parentheses, a variant without fields as its bare name. Byte blocks print as decimal lists, and
// an IPv6 address stands in square brackets before its port.
TEST(DebugText, ReadsAsLogsQuoteIt) {
    EXPECT_EQ(debug_text(ViewerMessage(ViewerMessage::Ping{1500})), "Ping { t_us: 1500 }");
    EXPECT_EQ(debug_text(ViewerMessage(ViewerMessage::SetQuality{Quality::MaxHeight{720}})),
              "SetQuality(MaxHeight(720))");
    EXPECT_EQ(debug_text(ViewerMessage(ViewerMessage::RequestKeyframe{})), "RequestKeyframe");
    EXPECT_EQ(debug_text(RvServerMessage(RvServerMessage::Registered{123456789, kServer})),
              "Registered { id: 123456789, public_addr: 192.0.2.1:26661 }");
    EXPECT_EQ(debug_text(RvServerMessage(RvServerMessage::Incoming{1, kViewer6, 2})),
              "Incoming { session: 1, viewer_addr: [2001:db8::7]:40000, relay_channel: 2 }");
    EXPECT_EQ(debug_text(RvServerMessage(RvServerMessage::AutoWakeDone{{{1}, {}, {2, 3}}})),
              "AutoWakeDone(Receipt { helper: [1], request_hash: [], signature: [2, 3] })");
    EXPECT_EQ(debug_text(RvServerMessage(RvServerMessage::Status{{{5, true, 1200}}})),
              "Status { hosts: [HostStatus { id: 5, online: true, relay_rtt_us: Some(1200) }] }");
    EXPECT_EQ(debug_text(HostMessage(HostMessage::AuthFailed{"a\"b\\c\nd\x01"})),
              "AuthFailed { reason: \"a\\\"b\\\\c\\nd\\u{1}\" }");
    EXPECT_EQ(debug_text(WakeAdapter{"eth0", "m", true, false,
                                     std::pair(Ipv4Addr({192, 168, 1, 20}), uint8_t{24})}),
              "WakeAdapter { name: \"eth0\", mac: \"m\", wired: true, connected: false, ipv4: "
              "Some((192.168.1.20, 24)) }");
    EXPECT_EQ(debug_text(Quality(Quality::Auto{})), "Auto");
    EXPECT_EQ(debug_text(VideoCodec(VideoCodec::H264{})), "H264");
}

}  // namespace
}  // namespace quorvane::proto
