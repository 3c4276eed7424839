/*
 * Finds the machine's own IPv4 address by having the kernel route a throwaway UDP socket towards a
 * public address, then reading back the source address it chose.
 */
#include "net/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/unique_fd.h"

namespace quorvane::net {
namespace {

// Any address behind the default route serves; connecting a UDP socket sends nothing.
constexpr uint32_t kPublicProbeAddress = 0x08080808;  // 8.8.8.8
constexpr uint16_t kPublicProbePort = 53;

}  // namespace

std::optional<asio::ip::address_v4> local_ipv4() {
    quorvane::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::nullopt;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return std::nullopt;
    }
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_addr.s_addr = htonl(kPublicProbeAddress);
    probe.sin_port = htons(kPublicProbePort);
    // On a datagram socket connect just records the peer and makes the kernel pick a route and
    // source address; with no route it fails and the caller gets nothing.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The name has to be read after connect: until then the socket still carries the wildcard
    // address bound above.
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
}

}  // namespace quorvane::net
