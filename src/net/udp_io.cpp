/*
 * Moves datagrams between the caller's buffers and a Linux UDP socket. The constructor probes the
 * socket and records its address family and offload support, which the send and receive paths rely
 * on. try_send splits a transmit into kernel-segmented or single sends through send_one, while
 * try_recv fills up to 64 buffers with one system call and turns control messages into metadata.
 * Both report would_block instead of waiting, and async_wait then tells the caller when to try
 * again.
 */
#include "net/udp_io.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/system_error.h"

namespace quorvane::net {
namespace {

constexpr size_t kMaxBatch = 64;
constexpr int kSocketBufferBytes = 4 << 20;
// The kernel refuses more segments than this in one GSO send.
constexpr size_t kMaxGsoSegments = 64;

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

void set_buffer_size(int fd, int force_option, int option) {
    const int size = kSocketBufferBytes;
    // The forced form may exceed the system-wide buffer limit but needs a privilege; without it
    // the plain option asks for the same 4 MiB and the kernel caps it. If both fail, the socket
    // keeps its present size.
    if (setsockopt(fd, SOL_SOCKET, force_option, &size, sizeof(size)) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
    }
}

// The destination in the form the socket's family needs: an IPv4 address
// becomes IPv4-mapped on an IPv6 socket.
SocketAddress for_family(const SocketAddress& destination, bool ipv6) {
    if (ipv6 && destination.address().is_v4()) {
        return SocketAddress(
            asio::ip::make_address_v6(asio::ip::v4_mapped, destination.address().to_v4()),
            destination.port());
    }
    return destination;
}

}  // namespace

UdpIo::UdpIo(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    const auto local = socket_.local_endpoint(ignored);
    ipv6_ = local.address().is_v6();
    // Borrowed for the raw system calls; socket_ still owns the descriptor and closes it.
    fd_ = socket_.native_handle();
    const int fd = fd_;
    const int on = 1;
    // The IPv4 option that follows is set for both families, because an IPv6 socket may also
    // receive IPv4 datagrams.
    if (ipv6_) {
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    }
    (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    set_buffer_size(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    set_buffer_size(fd, SO_SNDBUFFORCE, SO_SNDBUF);

    int segment = 0;
    socklen_t length = sizeof(segment);
    // Only a probe: success means the kernel knows the option, and the value read is not used.
    // Segment sizes are given with each send instead.
    if (getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0) {
        gso_segments_ = kMaxGsoSegments;
    }
    gro_enabled_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

// Contents of 3000 bytes with a segment size of 1200 leave as datagrams of 1200, 1200 and 600
// bytes, either in one segmented send or in three separate ones. Without a segment size the
// contents are one datagram.
std::error_code UdpIo::try_send(const Transmit& transmit) {
    const auto contents = transmit.contents;
    size_t segment = transmit.segment_size.value_or(contents.size());
    // Reached for empty contents, which then go out as one empty datagram below. It also keeps the
    // loop moving, since a zero step would never advance `offset`.
    if (segment == 0) {
        segment = 1;
    }
    if (segment >= contents.size()) {
        return send_one(transmit, contents, contents.size());
    }
    size_t offset = 0;
    while (offset < contents.size()) {
        if (gso_segments_ > 1) {
            const size_t batch = std::min(contents.size() - offset, segment * gso_segments_);
            auto error = send_one(transmit, contents.subspan(offset, batch), segment);
            if (error == std::errc::io_error || error == std::errc::invalid_argument) {
                // The device cannot segment for us: from now on one datagram per send.
                gso_segments_ = 1;
                // `offset` has not moved, so the same bytes are sent again through the
                // single-datagram branch. The lowered count stays for later calls and shows in
                // max_transmit_segments().
                continue;
            }
            if (error) {
                return error;
            }
            offset += batch;
        } else {
            const size_t length = std::min(segment, contents.size() - offset);
            if (auto error = send_one(transmit, contents.subspan(offset, length), length)) {
                return error;
            }
            offset += length;
        }
    }
    return {};
}

std::error_code UdpIo::send_one(const Transmit& transmit, std::span<const uint8_t> bytes,
                                size_t segment_size) {
    const auto destination = to_raw(for_family(transmit.destination, ipv6_));
    iovec vector{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    // Room for one segment size and one source address; in6_pktinfo is the larger of the two
    // address forms. It is zeroed because CMSG_NXTHDR may read the length field of the header it
    // steps to.
    alignas(cmsghdr)
        std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))>
            control{};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(destination.data());
    message.msg_namelen = destination.length;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // The full size is needed while the headers are laid out, since the CMSG macros return null
    // when they see no room. It is cut to the bytes really used before sending.
    message.msg_controllen = control.size();
    size_t used = 0;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // Equal sizes mean a single datagram, which needs no segmentation request.
    if (segment_size < bytes.size()) {
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto value = static_cast<uint16_t>(segment_size);
        std::memcpy(CMSG_DATA(header), &value, sizeof(value));
        used += CMSG_SPACE(sizeof(uint16_t));
        header = CMSG_NXTHDR(&message, header);
    }
    // Pins the address the datagram leaves from. The interface index stays zero, so routing still
    // picks the interface. An IPv6 source on an IPv4 socket matches neither branch and leaves the
    // choice to the kernel.
    if (transmit.source_ip) {
        const auto& source = *transmit.source_ip;
        if (source.is_v4() && !ipv6_) {
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            const auto octets = source.to_v4().to_bytes();
            // For sending, the local address belongs in ipi_spec_dst; ipi_addr is the field that
            // try_recv reads.
            std::memcpy(&info.ipi_spec_dst, octets.data(), 4);
            std::memcpy(CMSG_DATA(header), &info, sizeof(info));
            used += CMSG_SPACE(sizeof(in_pktinfo));
        } else if (ipv6_) {
            header->cmsg_level = IPPROTO_IPV6;
            header->cmsg_type = IPV6_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            const auto v6 = source.is_v4()
                                ? asio::ip::make_address_v6(asio::ip::v4_mapped, source.to_v4())
                                : source.to_v6();
            const auto octets = v6.to_bytes();
            std::memcpy(&info.ipi6_addr, octets.data(), 16);
            std::memcpy(CMSG_DATA(header), &info, sizeof(info));
            used += CMSG_SPACE(sizeof(in6_pktinfo));
        }
    }
    message.msg_controllen = used;
    if (used == 0) {
        message.msg_control = nullptr;
    }
    for (;;) {
        const ssize_t sent = sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (sent >= 0) {
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        // Turned into asio's value so that callers compare against one code for "try later".
        if (would_block(errno)) {
            return asio::error::would_block;
        }
        return last_error();
    }
}

RecvOutcome UdpIo::try_recv(std::span<const std::span<uint8_t>> buffers, std::span<RecvMeta> meta) {
    const size_t count = std::min({buffers.size(), meta.size(), kMaxBatch});
    if (count == 0) {
        return {};
    }
    // One GRO size plus both address forms, as an IPv6 socket may report an IPv4 datagram in both.
    constexpr size_t kControlBytes =
        CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
    std::array<mmsghdr, kMaxBatch> messages{};
    std::array<iovec, kMaxBatch> vectors{};
    std::array<sockaddr_storage, kMaxBatch> names{};
    alignas(cmsghdr) std::array<std::array<uint8_t, kControlBytes>, kMaxBatch> controls{};
    // Index i ties together a message, its buffer, sender address, control space and metadata
    // entry. The kernel writes through these pointers, so the arrays must outlive the call.
    for (size_t i = 0; i < count; ++i) {
        vectors[i] = {buffers[i].data(), buffers[i].size()};
        auto& header = messages[i].msg_hdr;
        header.msg_name = &names[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = controls[i].data();
        header.msg_controllen = kControlBytes;
    }
    int received = 0;
    for (;;) {
        received =
            recvmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (received >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (would_block(errno)) {
            return {asio::error::would_block, 0};
        }
        return {last_error(), 0};
    }
    for (int i = 0; i < received; ++i) {
        auto& header = messages[i].msg_hdr;
        RecvMeta& out = meta[i];
        out = RecvMeta{};
        out.source = from_raw(reinterpret_cast<const sockaddr*>(&names[i]), header.msg_namelen);
        out.length = std::min<size_t>(messages[i].msg_len, buffers[i].size());
        // Without a GRO message the buffer holds one datagram. With one, several were merged:
        // length 3000 and stride 1200 mean datagrams of 1200, 1200 and 600 bytes.
        out.stride = out.length;
        for (cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
             control = CMSG_NXTHDR(&header, control)) {
            if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO) {
                int stride = 0;
                std::memcpy(&stride, CMSG_DATA(control), sizeof(stride));
                if (stride > 0) {
                    out.stride = static_cast<size_t>(stride);
                }
            } else if (control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out rather than cast, because control data need not be aligned for the
                // structure.
                std::memcpy(&info, CMSG_DATA(control), sizeof(info));
                asio::ip::address_v4::bytes_type octets;
                std::memcpy(octets.data(), &info.ipi_addr, 4);
                // The system names its own address apart from the one the datagram came to
                // only for a broadcast (directed or not) or a group.
                out.to_group = info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
                // An IPv6 socket names its IPv4 peers IPv4-mapped: so does it
                // the address they came to, and a reply's source matches both.
                out.destination_ip =
                    for_family(SocketAddress(asio::ip::address_v4(octets), 0), ipv6_).address();
            } else if (control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(control), sizeof(info));
                asio::ip::address_v6::bytes_type octets;
                std::memcpy(octets.data(), &info.ipi6_addr, 16);
                out.destination_ip = asio::ip::address_v6(octets);
                out.to_group = out.to_group || out.destination_ip->is_multicast();
            }
        }
    }
    return {{}, static_cast<size_t>(received)};
}

// Reports readiness once and transfers no data, so the caller follows with try_send or try_recv
// and waits again on would_block.
void UdpIo::async_wait(Wait wait, std::move_only_function<void(std::error_code)> handler) {
    socket_.async_wait(
        wait == Wait::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [handler = std::move(handler)](std::error_code error) mutable { handler(error); });
}

Result<SocketAddress> UdpIo::local_addr() const {
    std::error_code error;
    auto address = socket_.local_endpoint(error);
    if (error) {
        return fail(os_error_text(error), ErrorKind::Io);
    }
    return address;
}

// A failed address lookup is ignored, so some text is produced even then.
std::string UdpIo::debug_text() const {
    std::error_code ignored;
    return fmt::format("UdpSocket {{ fd: {}, addr: {} }}", fd_,
                       quorvane::proto::socket_addr_text(socket_.local_endpoint(ignored)));
}

}  // namespace quorvane::net
