/*
 * A bare UDP socket on loopback for tests that need to choose the exact bytes on the wire and see
 * the answers as they come. The constructor binds it to a free port, which `address` reads back;
 * datagrams go out singly or as one segmented send, and `receive` waits for one with a limit.
 */
#include "support/net/raw_udp.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace quorvane::net::test {

RawUdp::RawUdp(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket");
    }
    const SocketAddress local(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                   : asio::ip::address(asio::ip::address_v4::loopback()),
                              0);
    const auto raw = to_raw(local);
    if (bind(fd_, raw.data(), raw.length) != 0) {
        throw std::runtime_error("bind");
    }
}

RawUdp::~RawUdp() {
    close(fd_);
}

SocketAddress RawUdp::address() const {
    RawAddress raw;
    // The length goes in as the room available and comes back as the size of the address written.
    raw.length = sizeof(raw.storage);
    getsockname(fd_, raw.data(), &raw.length);
    return from_raw(raw.data(), raw.length);
}

void RawUdp::send(const SocketAddress& to, std::span<const uint8_t> bytes) {
    const auto raw = to_raw(to);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, raw.data(), raw.length) < 0) {
        throw std::runtime_error("sendto");
    }
}

// Hands the kernel one buffer to cut into datagrams of `segment` bytes, the last one taking the
// rest: 3000 bytes with a segment of 1200 leave as 1200, 1200 and 600.
void RawUdp::send_segmented(const SocketAddress& to, std::span<const uint8_t> bytes,
                            uint16_t segment) {
    auto raw = to_raw(to);
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec vector{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    // Aligned because CMSG_FIRSTHDR views the start of this array as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = raw.data();
    message.msg_namelen = raw.length;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    // CMSG_LEN leaves out the padding at the end that CMSG_SPACE counts: on 64-bit Linux 18 bytes
    // here against 24 for the array.
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(header), &segment, sizeof(segment));
    if (sendmsg(fd_, &message, 0) < 0) {
        throw std::runtime_error("sendmsg");
    }
}

std::optional<RawDatagram> RawUdp::receive(std::chrono::milliseconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    // A limit of 0 only looks at the queue, a negative one waits without end.
    if (poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) {
        return std::nullopt;
    }
    RawDatagram datagram;
    // More than a UDP datagram can carry over IPv4 or IPv6 without jumbograms, so nothing is cut
    // off; the vector is shrunk to the received length below. An empty datagram is returned with
    // no bytes, unlike a timeout.
    datagram.bytes.resize(70000);
    RawAddress raw;
    raw.length = sizeof(raw.storage);
    const ssize_t received =
        recvfrom(fd_, datagram.bytes.data(), datagram.bytes.size(), 0, raw.data(), &raw.length);
    if (received < 0) {
        return std::nullopt;
    }
    datagram.bytes.resize(static_cast<size_t>(received));
    datagram.source = from_raw(raw.data(), raw.length);
    return datagram;
}

// Takes ints so that a test can list plain values without casts; each keeps its low 8 bits, so
// 0x1ff becomes 0xff.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

}  // namespace quorvane::net::test
