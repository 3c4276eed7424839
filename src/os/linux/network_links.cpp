/*
 * Collects the links by sending four rtnetlink dump requests over one socket and joining the
 * answers in a map keyed by interface index. The order of the dumps matters: addresses and routes
 * are attached to links already in the map, and neighbour entries fill in hardware addresses of
 * gateways already found by the route dump. A dump that fails makes the whole read fail, so no
 * partial list is returned. Sending a datagram to a gateway is a separate step, which lets a later
 * read find a hardware address that was still unknown.
 */
#include "os/linux/network_links.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace quorvane::os {
namespace {

using quorvane::fail;
using quorvane::Result;
using quorvane::Status;

// Takes the error from errno, so it must run before another call can change it.
Error system_error(std::string_view what) {
    return Error(quorvane::os_error_text(errno), ErrorKind::Io).context(std::string(what));
}

quorvane::proto::Ipv4Addr ipv4_of(const void* data) {
    std::array<uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), data, bytes.size());
    return quorvane::proto::Ipv4Addr(bytes);
}

using MessageHandler = std::function<void(const nlmsghdr&)>;

// Sends one dump request and hands every answer message to `handle`.
Status dump(int socket, uint16_t type, uint8_t family, uint32_t sequence,
            const MessageHandler& handle) {
    struct {
        nlmsghdr header;
        rtgenmsg body;
    } request{};
    // The length counts the 16-byte header and the one-byte body, 17 in all, without the padding
    // at the end of the struct.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = sequence;
    request.body.rtgen_family = family;
    if (::send(socket, &request, request.header.nlmsg_len, 0) < 0) {
        return fail(system_error("rtnetlink"));
    }
    // Reused for each datagram, so a message and pointers into it hold only during the call to
    // `handle`; handlers must copy what they keep.
    std::vector<uint8_t> buffer(1 << 16);
    // A dump may span several datagrams, each with several messages. The end of one datagram is
    // therefore not the end of the answer; NLMSG_DONE is.
    for (;;) {
        const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error("rtnetlink"));
        }
        auto remaining = static_cast<unsigned int>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            // Skips what does not answer this request. The dumps on the shared socket use the
            // numbers 1 to 4 to stay distinguishable.
            if (header->nlmsg_seq != sequence) {
                continue;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                return {};
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel reports a negative errno value, so -13 becomes 13 (EACCES), stored
                // where system_error looks for it.
                errno = -error->error;
                return fail(system_error("rtnetlink"));
            }
            handle(*header);
        }
    }
}

// The attributes of a message whose fixed part is `fixed` bytes long.
std::map<uint16_t, std::pair<const void*, size_t>> attributes(const nlmsghdr& header,
                                                              size_t fixed) {
    std::map<uint16_t, std::pair<const void*, size_t>> found;
    const auto* first = reinterpret_cast<const rtattr*>(
        static_cast<const uint8_t*>(NLMSG_DATA(&header)) + NLMSG_ALIGN(fixed));
    // Without this check a message shorter than its fixed part would make the unsigned subtraction
    // below wrap to a huge length. With `fixed` 16 the message must have at least 32 bytes.
    if (header.nlmsg_len < NLMSG_LENGTH(fixed)) {
        return found;
    }
    auto length = static_cast<unsigned int>(header.nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed)));
    for (const auto* attribute = first; RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        // The first attribute of a type wins if the type repeats. The stored pointers lead into
        // the message and are not copies.
        found.try_emplace(attribute->rta_type, RTA_DATA(attribute), RTA_PAYLOAD(attribute));
    }
    return found;
}

void read_sysfs(NetworkLink& link) {
    const std::filesystem::path folder = std::filesystem::path("/sys/class/net") / link.name;
    std::error_code ignored;
    // The error_code overload does not throw; a path that cannot be examined counts as absent,
    // leaving the flag false.
    link.has_device = std::filesystem::exists(folder / "device", ignored);
    link.wireless = std::filesystem::exists(folder / "wireless", ignored) ||
                    std::filesystem::exists(folder / "phy80211", ignored);
}

}  // namespace

Result<std::vector<NetworkLink>> read_network_links() {
    const quorvane::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) {
        return fail(system_error("rtnetlink"));
    }
    // Sorted by index, which gives the result its order.
    std::map<int, NetworkLink> links;
    QV_TRY(dump(socket.get(), RTM_GETLINK, AF_UNSPEC, 1, [&](const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWLINK) {
            return;
        }
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
        NetworkLink link;
        link.index = info->ifi_index;
        link.type = info->ifi_type;
        const auto found = attributes(header, sizeof(ifinfomsg));
        if (auto name = found.find(IFLA_IFNAME); name != found.end()) {
            // The name normally comes with its terminating zero inside the payload; strnlen drops
            // it and stays within the payload if there is none.
            link.name.assign(
                static_cast<const char*>(name->second.first),
                ::strnlen(static_cast<const char*>(name->second.first), name->second.second));
        }
        if (auto address = found.find(IFLA_ADDRESS); address != found.end()) {
            const auto* bytes = static_cast<const uint8_t*>(address->second.first);
            link.hardware_address.assign(bytes, bytes + address->second.second);
        }
        // Stays unknown when the attribute is missing or empty, so that the interface flags
        // decide. Loopback usually reports unknown and counts as up through them, while a link
        // reported as down is down whatever its flags say.
        uint8_t operstate = IF_OPER_UNKNOWN;
        if (auto state = found.find(IFLA_OPERSTATE); state != found.end() && state->second.second) {
            operstate = *static_cast<const uint8_t*>(state->second.first);
        }
        const bool running = (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
        link.up = operstate == IF_OPER_UP || (operstate == IF_OPER_UNKNOWN && running);
        read_sysfs(link);
        links[link.index] = std::move(link);
    }));
    QV_TRY(dump(socket.get(), RTM_GETADDR, AF_INET, 2, [&](const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWADDR) {
            return;
        }
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
        const auto found = attributes(header, sizeof(ifaddrmsg));
        // On a point-to-point link IFA_ADDRESS is the other end's address and IFA_LOCAL this PC's,
        // so the local one is preferred.
        auto local = found.find(IFA_LOCAL);
        if (local == found.end()) {
            local = found.find(IFA_ADDRESS);
        }
        auto link = links.find(static_cast<int>(info->ifa_index));
        // A link that appeared after the first dump is not in the map, and its addresses are
        // dropped.
        if (local == found.end() || local->second.second != 4 || link == links.end()) {
            return;
        }
        link->second.ipv4.push_back({ipv4_of(local->second.first), info->ifa_prefixlen});
    }));
    QV_TRY(dump(socket.get(), RTM_GETROUTE, AF_INET, 3, [&](const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWROUTE) {
            return;
        }
        const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(&header));
        if (info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) {
            return;
        }
        const auto found = attributes(header, sizeof(rtmsg));
        const auto gateway = found.find(RTA_GATEWAY);
        const auto out = found.find(RTA_OIF);
        // A default route that names no gateway of its own, such as one straight onto a
        // point-to-point link, adds nothing.
        if (gateway == found.end() || gateway->second.second != 4 || out == found.end() ||
            out->second.second != sizeof(int)) {
            return;
        }
        int index = 0;
        std::memcpy(&index, out->second.first, sizeof index);
        if (auto link = links.find(index); link != links.end()) {
            link->second.gateways.push_back({ipv4_of(gateway->second.first), std::nullopt});
        }
    }));
    QV_TRY(dump(socket.get(), RTM_GETNEIGH, AF_INET, 4, [&](const nlmsghdr& header) {
        if (header.nlmsg_type != RTM_NEWNEIGH) {
            return;
        }
        const auto* info = static_cast<const ndmsg*>(NLMSG_DATA(&header));
        // Entries in these states are unresolved, failed or need no resolution. Stale ones pass,
        // so an address may be one the kernel has not confirmed lately.
        if ((info->ndm_state & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) != 0) {
            return;
        }
        const auto found = attributes(header, sizeof(ndmsg));
        const auto destination = found.find(NDA_DST);
        const auto hardware = found.find(NDA_LLADDR);
        auto link = links.find(info->ndm_ifindex);
        if (destination == found.end() || destination->second.second != 4 ||
            hardware == found.end() || hardware->second.second != 6 || link == links.end()) {
            return;
        }
        const auto address = ipv4_of(destination->second.first);
        // Runs through all gateways without stopping at a match, as several default routes, for
        // example with different metrics, can list the same gateway twice on one link.
        for (auto& gateway : link->second.gateways) {
            if (gateway.address == address) {
                std::array<uint8_t, 6> mac{};
                std::memcpy(mac.data(), hardware->second.first, mac.size());
                gateway.mac = mac;
            }
        }
    }));
    std::vector<NetworkLink> ordered;
    ordered.reserve(links.size());
    for (auto& [index, link] : links) {
        ordered.push_back(std::move(link));
    }
    return ordered;
}

void prompt_neighbour_resolution(quorvane::proto::Ipv4Addr source,
                                 quorvane::proto::Ipv4Addr gateway) {
    const quorvane::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Socket addresses hold network byte order, hence htonl. The port of `local` stays 0, which
    // lets the kernel choose one.
    local.sin_addr.s_addr = htonl(source.to_uint());
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    target.sin_addr.s_addr = htonl(gateway.to_uint());
    // Best effort throughout: if the source address cannot be bound, nothing is sent and the
    // caller is not told. The send does not wait, and its result is dropped, since the datagram
    // matters only for the address lookup it sets off.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return;
    }
    (void)::sendto(socket.get(), nullptr, 0, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target);
}

}  // namespace quorvane::os
