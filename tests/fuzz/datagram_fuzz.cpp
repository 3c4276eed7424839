// One received buffer of the socket, as anyone on the network may send it, through the
// demultiplexer: QUIC passes untouched, control datagrams come out whole and bounded,
// relayed segments are unwrapped exactly, and nothing is read or written outside the buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "net/datagram.h"

namespace {

using namespace quorvane::net;

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("datagram_fuzz", what);
}

SocketAddress address(uint8_t first, uint16_t port) {
    return SocketAddress(asio::ip::address_v4({first, 0, 2, 1}), port);
}

// What the relayed segments of `input` should become: each segment that carries the first
// segment's header, without that header.
std::vector<uint8_t> expected_unwrapped(std::span<const uint8_t> input, size_t segment) {
    std::vector<uint8_t> out;
    for (size_t offset = 0; offset < input.size(); offset += segment) {
        const auto piece = input.subspan(offset, std::min(segment, input.size() - offset));
        if (piece.size() > kRelayHeaderLength &&
            std::equal(piece.begin(), piece.begin() + kRelayHeaderLength, input.begin())) {
            out.insert(out.end(), piece.begin() + kRelayHeaderLength, piece.end());
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader reader({data, size});
    const uint16_t stride = reader.u16();
    const uint8_t flags = reader.byte();
    const auto bytes = reader.rest();

    // The buffer is exactly as long as the datagram, so that any access past it is caught; a
    // receive may report more than the buffer holds.
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    RecvMeta meta;
    meta.source = address((flags & 1) ? 240 : 192, 443);
    meta.length = buffer.size() + ((flags & 2) ? 7 : 0);
    meta.stride = stride;
    const bool relay_known = (flags & 4) != 0;
    const SocketAddress peer = virtual_peer_address(0x123456);

    size_t controls = 0;
    size_t lookups = 0;
    const bool quic = demultiplex_datagram(
        buffer, meta,
        [&](const SocketAddress& server, uint32_t) -> std::optional<SocketAddress> {
            ++lookups;
            if (!(server == meta.source)) {
                fault("a relay lookup for another server");
            }
            return relay_known ? std::optional(peer) : std::nullopt;
        },
        [&](const SocketAddress& source, std::span<const uint8_t> payload) {
            ++controls;
            if (is_virtual_address(source)) {
                fault("a control datagram from a virtual peer");
            }
            if (payload.empty() || payload.size() > kMaxControlPayload) {
                fault("a control payload out of its bounds");
            }
            if (payload.data() < buffer.data() ||
                payload.data() + payload.size() > buffer.data() + buffer.size()) {
                fault("a control payload outside the buffer");
            }
        });

    if (controls > kMaxControlSegments) {
        fault("more control datagrams than one buffer may give");
    }
    if (!quic) {
        return 0;
    }
    if (controls != 0) {
        fault("a buffer with control datagrams passed on as QUIC");
    }
    if (meta.length == 0 || meta.length > buffer.size()) {
        fault("a length outside the buffer");
    }
    if (bytes.empty() || (bytes[0] & kQuicFixedBit) != 0) {
        if (lookups != 0 || meta.length != bytes.size() ||
            !std::equal(buffer.begin(), buffer.end(), bytes.begin())) {
            fault("a QUIC datagram changed on its way");
        }
        return 0;
    }
    // A relayed buffer: what the peer sent through the relay, segment by segment.
    if (!relay_known || lookups != 1 || !(meta.source == peer)) {
        fault("a relayed datagram passed without its relay channel");
    }
    const size_t segment = (stride == 0 || stride > bytes.size()) ? bytes.size() : stride;
    const auto expected = expected_unwrapped(bytes, segment);
    if (meta.length != expected.size() ||
        !std::equal(expected.begin(), expected.end(), buffer.begin())) {
        fault("relayed segments unwrapped wrongly");
    }
    if (meta.stride + kRelayHeaderLength != segment) {
        fault("the stride of unwrapped segments is wrong");
    }
    return 0;
}
