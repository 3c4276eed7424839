#include "support/net/handshake_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "support/net/loopback_forwarding.h"

namespace quorvane::net::test {
namespace {

using Clock = std::chrono::steady_clock;

// A QUIC variable-length integer at `at`, moving past it; nothing when it does not fit.
std::optional<uint64_t> read_varint(std::span<const uint8_t> bytes, size_t& at) {
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    const size_t length = size_t{1} << (bytes[at] >> 6);
    if (at + length > bytes.size()) {
        return std::nullopt;
    }
    uint64_t value = bytes[at] & 0x3F;
    for (size_t i = 1; i < length; ++i) {
        value = (value << 8) | bytes[at + i];
    }
    at += length;
    return value;
}

// Whether the datagram carries a Handshake packet or a short-header (1-RTT) one: what a
// client sends once it has the server's flight. Coalesced long-header packets are walked.
bool carries_last_flight(std::span<const uint8_t> datagram) {
    size_t at = 0;
    while (at < datagram.size()) {
        const uint8_t first = datagram[at];
        if ((first & 0x80) == 0) {
            return true;
        }
        const uint8_t type = (first >> 4) & 0x03;
        if (type == 0x02) {
            return true;
        }
        size_t cursor = at + 5;
        for (int id = 0; id < 2; ++id) {
            if (cursor >= datagram.size()) {
                return false;
            }
            cursor += 1 + datagram[cursor];
        }
        if (type == 0x00) {
            const auto token = read_varint(datagram, cursor);
            if (!token) {
                return false;
            }
            cursor += *token;
        }
        const auto length = read_varint(datagram, cursor);
        if (!length) {
            return false;
        }
        at = cursor + *length;
    }
    return false;
}

struct Client {
    RawAddress address;
    int back = -1;
};

struct Held {
    Clock::time_point leaves;
    int back = -1;
    std::vector<uint8_t> bytes;
};

}  // namespace

HandshakeLink::HandshakeLink(const SocketAddress& server, HandshakeLinkOptions options)
    : options_(options), front_(bound_loopback_udp_socket()) {
    thread_ = std::thread([this, server] { run(server); });
}

HandshakeLink::~HandshakeLink() {
    stop_ = true;
    thread_.join();
    ::close(front_);
}

SocketAddress HandshakeLink::address() const {
    return socket_local_address(front_);
}

void HandshakeLink::run(SocketAddress server) {
    const RawAddress server_raw = to_raw(server);
    std::unordered_map<SocketAddress, Client, SocketAddressHash> clients;
    std::vector<Held> held;  // in the order they leave: one delay for all
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        const auto now = Clock::now();
        while (!held.empty() && held.front().leaves <= now) {
            const auto& out = held.front();
            (void)::sendto(out.back, out.bytes.data(), out.bytes.size(), 0, server_raw.data(),
                           server_raw.length);
            held.erase(held.begin());
        }
        std::vector<pollfd> waits{pollfd{front_, POLLIN, 0}};
        std::vector<Client*> of_wait{nullptr};
        for (auto& [address, client] : clients) {
            waits.push_back(pollfd{client.back, POLLIN, 0});
            of_wait.push_back(&client);
        }
        auto wake = now + std::chrono::milliseconds(5);
        if (!held.empty()) {
            wake = std::min(wake, held.front().leaves);
        }
        if (!wait_readable(waits, wake)) {
            continue;
        }
        for (size_t i = 0; i < waits.size(); ++i) {
            if ((waits[i].revents & POLLIN) == 0) {
                continue;
            }
            RawAddress from;
            const auto got = receive_datagram(waits[i].fd, buffer, from);
            if (!got) {
                continue;
            }
            const std::span<const uint8_t> bytes(buffer.data(), *got);
            if (of_wait[i] != nullptr) {
                // The server's answer: on to its client at once.
                (void)::sendto(front_, bytes.data(), bytes.size(), 0, of_wait[i]->address.data(),
                               of_wait[i]->address.length);
                continue;
            }
            auto [found, fresh] = clients.try_emplace(from_raw(from.data(), from.length));
            Client& client = found->second;
            if (fresh) {
                client.address = from;
                client.back = bound_loopback_udp_socket();
            }
            if (carries_last_flight(bytes)) {
                if (options_.lose_last_flight) {
                    continue;
                }
                if (options_.last_flight_delay.count() > 0) {
                    held.push_back(Held{Clock::now() + options_.last_flight_delay,
                                        client.back,
                                        {bytes.begin(), bytes.end()}});
                    continue;
                }
            }
            (void)::sendto(client.back, bytes.data(), bytes.size(), 0, server_raw.data(),
                           server_raw.length);
        }
    }
    for (const auto& [address, client] : clients) {
        ::close(client.back);
    }
}

}  // namespace quorvane::net::test
