/*
 * Sorts received UDP buffers by their leading bytes into QUIC, control and relayed traffic, and
 * builds punch datagrams, relay headers and virtual peer addresses. The first segment decides the
 * path: control segments go to a callback, while relayed ones lose their header in place. A true
 * result means that the buffer and its updated meta can go to QUIC. No state is kept between
 * calls; relay channels are resolved through the lookup passed in.
 */
#include "net/datagram.h"

#include <algorithm>
#include <cstring>

namespace quorvane::net {
namespace {

uint32_t read_u32_be(const uint8_t* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

void deliver_control(std::span<const uint8_t> bytes, size_t segment, const SocketAddress& source,
                     const ControlSink& control) {
    if (is_virtual_address(source)) {
        return;
    }
    size_t walked = 0;
    // Skipped segments count towards the limit too, so the walk ends after eight segments whatever
    // they hold.
    for (size_t offset = 0; offset < bytes.size() && walked < kMaxControlSegments;
         offset += segment, ++walked) {
        const auto piece = bytes.subspan(offset, std::min(segment, bytes.size() - offset));
        // Lets through payloads of 1 to 1024 bytes, which with the two kind bytes makes pieces of
        // 3 to 1026.
        if (piece.size() < 3 || piece.size() > kMaxControlPayload + 2 || piece[0] != 0x00 ||
            piece[1] != kControlKind) {
            continue;
        }
        control(source, piece.subspan(2));
    }
}

bool unwrap_relayed(std::span<uint8_t> buffer, size_t length, size_t segment, RecvMeta& meta,
                    const RelayPeerLookup& relay_peer) {
    std::array<uint8_t, kRelayHeaderLength> header;
    std::memcpy(header.data(), buffer.data(), header.size());
    const uint32_t channel = read_u32_be(header.data() + 2);
    const auto peer = relay_peer(meta.source, channel);
    if (!peer) {
        return false;
    }
    size_t moved = 0;
    for (size_t offset = 0; offset < length; offset += segment) {
        const size_t piece = std::min(segment, length - offset);
        // The first segment's header stands for the whole buffer, because meta can name only one
        // source. Segments of another channel, or without a payload, are left out.
        if (piece <= kRelayHeaderLength ||
            std::memcmp(buffer.data() + offset, header.data(), header.size()) != 0) {
            continue;
        }
        const size_t payload = piece - kRelayHeaderLength;
        // The ranges may overlap, hence memmove. Segments of 1206 and 1200 bytes leave payloads of
        // 1200 and 1194 side by side: length 2394, stride 1200.
        std::memmove(buffer.data() + moved, buffer.data() + offset + kRelayHeaderLength, payload);
        moved += payload;
    }
    if (moved == 0) {
        return false;
    }
    meta.source = *peer;
    meta.length = moved;
    meta.stride = segment - kRelayHeaderLength;
    return true;
}

}  // namespace

std::array<uint8_t, kPunchDatagramLength> make_punch_datagram(uint64_t session) {
    std::array<uint8_t, kPunchDatagramLength> datagram{0x00, kPunchKind};
    for (size_t i = 0; i < 8; ++i) {
        datagram[2 + i] = static_cast<uint8_t>(session >> (56 - 8 * i));
    }
    return datagram;
}

std::array<uint8_t, kRelayHeaderLength> make_relay_header(uint32_t channel) {
    return {0x00,
            kRelayedKind,
            static_cast<uint8_t>(channel >> 24),
            static_cast<uint8_t>(channel >> 16),
            static_cast<uint8_t>(channel >> 8),
            static_cast<uint8_t>(channel)};
}

// Number 0x010203 gives 240.1.2.3. Bits above the low 24 are dropped, so 0x05010203 gives the same
// address.
SocketAddress virtual_peer_address(uint32_t number) {
    const asio::ip::address_v4::bytes_type octets{240, static_cast<uint8_t>(number >> 16),
                                                  static_cast<uint8_t>(number >> 8),
                                                  static_cast<uint8_t>(number)};
    return SocketAddress(asio::ip::address_v4(octets), 1);
}

bool demultiplex_datagram(std::span<uint8_t> buffer, RecvMeta& meta,
                          const RelayPeerLookup& relay_peer, const ControlSink& control) {
    const size_t length = std::min(buffer.size(), meta.length);
    if (length == 0) {
        return false;
    }
    meta.length = length;
    if (buffer[0] & kQuicFixedBit) {
        return true;
    }
    // No stride, or one longer than the data, means a single segment.
    const size_t segment = (meta.stride == 0 || meta.stride > length) ? length : meta.stride;
    // At least two bytes are needed before the kind byte is read, and a segment is then never
    // zero, so the loops over it advance.
    if (segment < 2 || buffer[0] != 0x00) {
        return false;
    }
    if (buffer[1] == kControlKind) {
        deliver_control(buffer.first(length), segment, meta.source, control);
        return false;
    }
    // One byte beyond the header keeps the header copy in bounds and the new stride above zero.
    if (buffer[1] == kRelayedKind && segment >= kRelayHeaderLength + 1) {
        return unwrap_relayed(buffer, length, segment, meta, relay_peer);
    }
    return false;
}

}  // namespace quorvane::net
