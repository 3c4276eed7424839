/*
 * Turns the messages of the password exchange into bytes and back. A message is a varint tag
 * followed by its fields in a fixed order, with no field names or total length, so an encoder and
 * its decoder must handle the same fields in the same order. Encoding appends to one vector;
 * decoding pulls fields through a Reader whose position only moves forward, and the first failed
 * read ends the whole decode through QV_TRY.
 */
#include "net/auth_wire.h"

#include <fmt/format.h>

namespace quorvane_net::auth_wire {

using quorvane::fail;
using quorvane::Result;

namespace {

// Tags are numbered per direction, so a number has a meaning only together with the sender: 3 is
// SessionInfo from the host and RequestKeyframe from the viewer. The values are part of the wire
// format; changing one breaks peers that use the old number.
constexpr uint64_t host_confirm = 1, host_auth_failed = 2, host_session_info = 3, host_hello2 = 6;
constexpr uint64_t viewer_hello2 = 6, viewer_confirm2 = 7;

// Writes seven bits per byte, lowest group first, with the top bit set on all but the last byte:
// 300 gives 0xac (44 plus the top bit) and then 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    put_varint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
    put_bytes(out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    Result<uint64_t> varint() {
        uint64_t value = 0;
        // At most ten bytes are read, at shifts 0 to 63, which is enough for 64 bits; a tenth byte
        // that still announces another leads to the error below.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ >= bytes_.size()) {
                return fail("неожиданный конец сообщения");
            }
            const uint8_t byte = bytes_[at_++];
            value |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        return fail("слишком длинное число");
    }
    Result<uint32_t> u32() {
        auto value = QV_TRY(varint());
        if (value > UINT32_MAX) {
            return fail("число вне диапазона");
        }
        return static_cast<uint32_t>(value);
    }
    Result<std::vector<uint8_t>> bytes() {
        auto size = QV_TRY(varint());
        // Compared by subtraction, since at_ never passes the end while at_ + size could wrap for
        // a huge size. The check comes before the copy, so a false length cannot cause a large
        // allocation.
        if (size > bytes_.size() - at_) {
            return fail("неожиданный конец сообщения");
        }
        std::vector<uint8_t> out(bytes_.begin() + at_, bytes_.begin() + at_ + size);
        at_ += size;
        return out;
    }
    // The bytes are taken as they are; UTF-8 is not checked here.
    Result<std::string> text() {
        auto raw = QV_TRY(bytes());
        return std::string(raw.begin(), raw.end());
    }
    size_t consumed() const { return at_; }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

Result<Hello2> read_hello2(Reader& reader) {
    Hello2 hello;
    hello.version = QV_TRY(reader.u32());
    hello.spake_once = QV_TRY(reader.bytes());
    hello.spake_permanent = QV_TRY(reader.bytes());
    return hello;
}

void put_hello2(std::vector<uint8_t>& out, uint64_t tag, const Hello2& hello) {
    put_varint(out, tag);
    put_varint(out, hello.version);
    put_bytes(out, hello.spake_once);
    put_bytes(out, hello.spake_permanent);
}

std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    return fmt::format("{:02x}", fmt::join(bytes, ""));
}

}  // namespace

std::vector<uint8_t> encode_host(const HostMessage& message) {
    std::vector<uint8_t> out;
    if (auto* hello = std::get_if<Hello2>(&message)) {
        put_hello2(out, host_hello2, *hello);
    } else if (auto* confirm = std::get_if<Confirm>(&message)) {
        put_varint(out, host_confirm);
        put_bytes(out, confirm->mac);
    } else if (auto* failed = std::get_if<AuthFailed>(&message)) {
        put_varint(out, host_auth_failed);
        put_text(out, failed->reason);
    } else if (auto* info = std::get_if<SessionInfo>(&message)) {
        put_varint(out, host_session_info);
        put_text(out, info->host_name);
        put_varint(out, info->width);
        put_varint(out, info->height);
        put_varint(out, info->codec);
        put_text(out, info->encoder_name);
        put_varint(out, info->features);
    } else {
        put_varint(out, 4);  // Pong {time}, as a stand-in for anything else
        put_varint(out, 0);
    }
    return out;
}

std::vector<uint8_t> encode_viewer(const ViewerMessage& message) {
    std::vector<uint8_t> out;
    if (auto* hello = std::get_if<Hello2>(&message)) {
        put_hello2(out, viewer_hello2, *hello);
    } else if (auto* confirm = std::get_if<Confirm2>(&message)) {
        put_varint(out, viewer_confirm2);
        put_bytes(out, confirm->mac_once);
        put_bytes(out, confirm->mac_permanent);
    } else {
        put_varint(out, 3);  // RequestKeyframe
    }
    return out;
}

// Stops after the last field of the tagged message and ignores bytes that follow, unlike
// decode_viewer, which reports where they begin.
Result<HostMessage> decode_host(std::span<const uint8_t> bytes) {
    Reader reader(bytes);
    switch (QV_TRY(reader.varint())) {
        case host_hello2:
            return QV_TRY(read_hello2(reader));
        case host_confirm:
            return Confirm{QV_TRY(reader.bytes())};
        case host_auth_failed:
            return AuthFailed{QV_TRY(reader.text())};
        case host_session_info: {
            SessionInfo info;
            info.host_name = QV_TRY(reader.text());
            info.width = QV_TRY(reader.u32());
            info.height = QV_TRY(reader.u32());
            info.codec = QV_TRY(reader.u32());
            info.encoder_name = QV_TRY(reader.text());
            info.features = QV_TRY(reader.u32());
            return info;
        }
        case 4:
            // Only the tag is read; the time that follows a Pong is left unread.
            return Other{"Pong"};
        default:
            return fail("неизвестный тип сообщения");
    }
}

Result<DecodedViewerMessage> decode_viewer(std::span<const uint8_t> bytes) {
    Reader reader(bytes);
    ViewerMessage message;
    switch (QV_TRY(reader.varint())) {
        case viewer_hello2:
            message = QV_TRY(read_hello2(reader));
            break;
        case viewer_confirm2: {
            Confirm2 confirm;
            confirm.mac_once = QV_TRY(reader.bytes());
            confirm.mac_permanent = QV_TRY(reader.bytes());
            message = std::move(confirm);
            break;
        }
        case 3:
            message = Other{"RequestKeyframe"};
            break;
        default:
            return fail("неизвестный тип сообщения");
    }
    // The count includes the tag, so it is the offset of whatever follows the message in the same
    // frame: a RequestKeyframe sent as the single byte 0x03 gives 1.
    return DecodedViewerMessage{std::move(message), reader.consumed()};
}

// Hello2 shows only its version and SessionInfo only its name, while Confirm prints its whole mac
// as hex.
std::string debug_text(const HostMessage& message) {
    if (auto* hello = std::get_if<Hello2>(&message)) {
        return fmt::format("Hello2 {{ version: {} }}", hello->version);
    } else if (auto* confirm = std::get_if<Confirm>(&message)) {
        return fmt::format("Confirm {{ mac: {} }}", hex_bytes(confirm->mac));
    } else if (auto* failed = std::get_if<AuthFailed>(&message)) {
        return fmt::format("AuthFailed {{ reason: \"{}\" }}", failed->reason);
    } else if (std::holds_alternative<SessionInfo>(message)) {
        return "SessionInfo";
    }
    // Other is the one alternative left here; a type added to the variant without a branch above
    // would make std::get throw.
    return std::get<Other>(message).debug;
}

std::string debug_text(const ViewerMessage& message) {
    if (auto* hello = std::get_if<Hello2>(&message)) {
        return fmt::format("Hello2 {{ version: {} }}", hello->version);
    } else if (std::holds_alternative<Confirm2>(message)) {
        return "Confirm2";
    }
    return std::get<Other>(message).debug;
}

}  // namespace quorvane_net::auth_wire
