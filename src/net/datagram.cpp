#include "net/datagram.h"

namespace quorvane_net {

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

SocketAddress virtual_peer_address(uint32_t number) {
    const asio::ip::address_v4::bytes_type octets{240, static_cast<uint8_t>(number >> 16),
                                                  static_cast<uint8_t>(number >> 8),
                                                  static_cast<uint8_t>(number)};
    return SocketAddress(asio::ip::address_v4(octets), 1);
}

}  // namespace quorvane_net
