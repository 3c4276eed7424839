/*
 * Routes datagrams between a QUIC endpoint and three paths: the transport underneath, a relay
 * channel on a server, and a tunnel. An outgoing packet's destination is looked up among the relay
 * mappings, then among the tunnels, and otherwise goes to the transport. Incoming datagrams come
 * from the tunnel queue or the transport and pass through one demultiplexer, which hands control
 * payloads to the installed channel and leaves QUIC packets for the caller. Relay mappings live in
 * two maps that must change together, one by virtual address and one by server and channel.
 */
#include "net/socket.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/system_error.h"
#include "net/datagram.h"

namespace quorvane::net {
namespace {

// Tunnel numbers grow by one at each registration, process-wide.
std::atomic<uint64_t> next_tunnel_number{1};

// The segments of a send: the whole contents when no size is given; a size of
// 0 counts as 1.
template <class Visit>
std::error_code for_each_segment(const Transmit& transmit, Visit&& visit) {
    const auto contents = transmit.contents;
    size_t segment = transmit.segment_size.value_or(contents.size());
    // A step of zero would keep the loop below from ever advancing.
    if (segment == 0) {
        segment = 1;
    }
    // The last segment may be shorter: 2500 bytes with a size of 1200 go as 1200, 1200 and 100.
    // Empty contents visit nothing and count as success; the first error leaves the remaining
    // segments unsent.
    for (size_t offset = 0; offset < contents.size(); offset += segment) {
        const size_t length = std::min(segment, contents.size() - offset);
        if (auto error = visit(contents.subspan(offset, length))) {
            return error;
        }
    }
    return {};
}

}  // namespace

QuorSocket::QuorSocket(asio::ip::udp::socket socket)
    : inner_(std::make_unique<UdpIo>(std::move(socket))) {}

QuorSocket::QuorSocket(std::unique_ptr<DatagramTransport> inner) : inner_(std::move(inner)) {}

std::string QuorSocket::debug_text() const {
    return fmt::format("QuorSocket {{ inner: {}, .. }}", inner_->debug_text());
}

std::error_code QuorSocket::try_send(const Transmit& transmit) {
    // Copied out of the table so that no relay lock is held while sending.
    std::optional<RelayTarget> relay;
    {
        std::shared_lock lock(relay_by_addr_mutex_);
        if (auto found = relay_by_addr_.find(transmit.destination); found != relay_by_addr_.end()) {
            relay = found->second;
        }
    }
    if (relay) {
        // Each segment leaves as a datagram of its own, so each needs the header naming the
        // channel. Sending to the relay server goes through send_datagram, which uses that
        // server's tunnel if it has one.
        const auto header = make_relay_header(relay->channel);
        return for_each_segment(transmit, [&](std::span<const uint8_t> segment) {
            std::vector<uint8_t> datagram;
            datagram.reserve(header.size() + segment.size());
            datagram.insert(datagram.end(), header.begin(), header.end());
            datagram.insert(datagram.end(), segment.begin(), segment.end());
            return send_datagram(relay->server, datagram, transmit.ecn, transmit.source_ip);
        });
    }
    // A tunnel takes one datagram per call, so a batch is split for it, while the transport gets
    // the batch whole. send_datagram looks the tunnel up again: if it ended in between, the
    // segments go to the transport one by one.
    bool tunnelled = false;
    {
        std::shared_lock lock(tunnels_mutex_);
        tunnelled = tunnels_.contains(transmit.destination);
    }
    if (tunnelled) {
        return for_each_segment(transmit, [&](std::span<const uint8_t> segment) {
            return send_datagram(transmit.destination, segment, transmit.ecn, transmit.source_ip);
        });
    }
    return inner_->try_send(transmit);
}

std::error_code QuorSocket::send_datagram(const SocketAddress& destination,
                                          std::span<const uint8_t> bytes, uint8_t ecn,
                                          const std::optional<asio::ip::address>& source_ip) {
    {
        std::shared_lock lock(tunnels_mutex_);
        if (auto found = tunnels_.find(destination); found != tunnels_.end()) {
            // A closed channel drops the datagram: the tunnel is ending.
            (void)found->second.sender(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            return {};
        }
    }
    // A virtual address stands for a relay mapping, not for a host the transport could reach, so a
    // datagram still bound for one at this point is dropped and reported as sent.
    if (is_virtual_address(destination)) {
        return {};
    }
    return inner_->try_send(Transmit{destination, ecn, bytes, std::nullopt, source_ip});
}

RecvOutcome QuorSocket::poll_recv(std::span<const std::span<uint8_t>> buffers,
                                  std::span<RecvMeta> meta, const RecvWaker& waker) {
    const size_t capacity = std::min(buffers.size(), meta.size());
    if (capacity == 0) {
        return {};
    }
    // Goes round again when a whole batch held nothing for QUIC, so the caller is not given an
    // empty success. It ends once a packet is kept or the transport returns an error, would_block
    // included.
    for (;;) {
        size_t received = 0;
        {
            std::lock_guard lock(tunnel_queue_mutex_);
            // Tunnel datagrams come first; the transport is read only when the queue gave none.
            while (received < capacity && !tunnel_queue_.empty()) {
                auto& [source, bytes] = tunnel_queue_.front();
                const size_t length = std::min(bytes.size(), buffers[received].size());
                std::memcpy(buffers[received].data(), bytes.data(), length);
                meta[received] = RecvMeta{source, length, length, 0, std::nullopt};
                tunnel_queue_.pop_front();
                ++received;
            }
            if (received == 0) {
                // Stored under the same lock as the check for an empty queue, and before the
                // transport is tried. A datagram queued right afterwards then finds the waker;
                // stored later, its arrival could go unannounced.
                recv_waker_ = waker;
            }
        }
        if (received == 0) {
            auto outcome = inner_->try_recv(buffers.first(capacity), meta.first(capacity));
            if (outcome.error) {
                return outcome;
            }
            received = outcome.count;
        }
        size_t kept = 0;
        for (size_t i = 0; i < received; ++i) {
            if (!accept_datagram(buffers[i], meta[i])) {
                continue;
            }
            // Closes the gaps left by datagrams that were taken out: if the second of four was
            // control, the third and fourth move up one place and the count is 3. Bytes and meta
            // must move together.
            if (kept != i) {
                const size_t length = std::min(meta[i].length, buffers[kept].size());
                std::memmove(buffers[kept].data(), buffers[i].data(), length);
                meta[kept] = meta[i];
                meta[kept].length = length;
            }
            ++kept;
        }
        if (kept > 0) {
            return {{}, kept};
        }
    }
}

bool QuorSocket::accept_datagram(std::span<uint8_t> buffer, RecvMeta& meta) {
    return demultiplex_datagram(
        buffer, meta,
        [this](const SocketAddress& server, uint32_t channel) {
            return find_relay_peer(server, channel);
        },
        [this](const SocketAddress& source, std::span<const uint8_t> payload) {
            deliver_control(source, payload);
        });
}

// The payload is copied because it lies in a receive buffer that poll_recv goes on using. With no
// channel installed it is dropped. The sender runs under control_mutex_, so it must not install
// another channel itself.
void QuorSocket::deliver_control(const SocketAddress& source, std::span<const uint8_t> payload) {
    std::lock_guard lock(control_mutex_);
    if (control_) {
        // A full or closed channel drops the datagram.
        (void)(*control_)(source, std::vector<uint8_t>(payload.begin(), payload.end()));
    }
}

std::optional<SocketAddress> QuorSocket::relay_peer_addr(const SocketAddress& server,
                                                         uint32_t channel) {
    // Both locks are held to the end, so the two maps change as one and two calls for the same
    // channel cannot make two addresses. Code that needs both must take them in this order.
    std::unique_lock by_addr(relay_by_addr_mutex_);
    std::unique_lock by_channel(relay_by_channel_mutex_);
    const RelayKey key{server, channel};
    if (auto found = relay_by_channel_.find(key); found != relay_by_channel_.end()) {
        return found->second;
    }
    // A loop, because the limit may have been lowered: with 10 unused mappings and a limit of 4,
    // seven go and the new one becomes the fourth.
    while (relay_by_addr_.size() >= relay_mapping_limit_) {
        // Anyone who knows the host's ID can have the server announce peers: their mappings
        // make way, oldest first, but a session's never does.
        auto oldest = relay_by_addr_.end();
        for (auto each = relay_by_addr_.begin(); each != relay_by_addr_.end(); ++each) {
            if (each->second.users == 0 &&
                (oldest == relay_by_addr_.end() || each->second.made < oldest->second.made)) {
                oldest = each;
            }
        }
        if (oldest == relay_by_addr_.end()) {
            return std::nullopt;
        }
        // Must come before the next erase, since the key is read from the entry that one destroys.
        relay_by_channel_.erase(RelayKey{oldest->second.server, oldest->second.channel});
        relay_by_addr_.erase(oldest);
    }
    // Only the low 24 bits of the channel pick the address, so channels 5 and 0x1000005, or
    // channel 5 on two servers, both start at 5. The later one takes the next free number,
    // wrapping from 0xFFFFFF to 0.
    uint32_t number = channel & 0xFFFFFF;
    while (relay_by_addr_.contains(virtual_peer_address(number))) {
        number = (number + 1) & 0xFFFFFF;
    }
    const auto address = virtual_peer_address(number);
    relay_by_addr_.emplace(address, RelayTarget{server, channel, ++relay_mappings_made_, 0});
    relay_by_channel_.emplace(key, address);
    return address;
}

// The lookup and the count share the lock that eviction needs, so a mapping cannot vanish between
// them. After false, do not call release_relay_peer: the address may since have been mapped again,
// and the call would take away another connection's hold.
bool QuorSocket::hold_relay_peer(const SocketAddress& peer) {
    std::unique_lock lock(relay_by_addr_mutex_);
    const auto found = relay_by_addr_.find(peer);
    if (found == relay_by_addr_.end()) {
        return false;
    }
    ++found->second.users;
    return true;
}

void QuorSocket::release_relay_peer(const SocketAddress& peer) {
    std::unique_lock lock(relay_by_addr_mutex_);
    // At zero the unsigned count would wrap to a huge value and the mapping could no longer be
    // evicted. A released mapping stays until its room is needed.
    if (auto found = relay_by_addr_.find(peer);
        found != relay_by_addr_.end() && found->second.users > 0) {
        --found->second.users;
    }
}

void QuorSocket::set_relay_mapping_limit(size_t limit) {
    std::unique_lock lock(relay_by_addr_mutex_);
    // With a limit of 0 no mapping could ever be made. Lowering the limit removes nothing by
    // itself; the next new mapping does that.
    relay_mapping_limit_ = std::max<size_t>(limit, 1);
}

// Only looks up and never creates, so a datagram from an unknown channel adds nothing to the
// tables.
std::optional<SocketAddress> QuorSocket::find_relay_peer(const SocketAddress& server,
                                                         uint32_t channel) const {
    std::shared_lock lock(relay_by_channel_mutex_);
    if (auto found = relay_by_channel_.find(RelayKey{server, channel});
        found != relay_by_channel_.end()) {
        return found->second;
    }
    return std::nullopt;
}

void QuorSocket::send_punch(const SocketAddress& destination, std::span<const uint8_t> datagram) {
    (void)send_datagram(destination, datagram, 0, std::nullopt);
}

bool QuorSocket::begin_punching() {
    size_t now = punching_.load();
    do {
        if (now >= kPunchingLimit) {
            return false;
        }
    } while (!punching_.compare_exchange_weak(now, now + 1));
    return true;
}

void QuorSocket::end_punching() {
    // A call without a matching successful begin_punching could wrap the count below zero, and
    // every later begin would be refused.
    punching_.fetch_sub(1);
}

void QuorSocket::set_control_channel(ControlSender sender) {
    std::optional<ControlSender> earlier;
    {
        std::lock_guard lock(control_mutex_);
        earlier = std::exchange(control_, std::move(sender));
    }
    // `earlier` goes here, outside the lock, closing its channel.
}

quorvane::Receiver<ControlDatagram> QuorSocket::subscribe_control(size_t capacity) {
    auto [sender, receiver] = quorvane::make_channel<ControlDatagram>(capacity);
    set_control_channel([sender = std::move(sender)](const SocketAddress& source,
                                                     std::vector<uint8_t> payload) mutable {
        return sender.try_send(ControlDatagram{source, std::move(payload)}) ==
               quorvane::TrySendResult::Sent;
    });
    // The move is needed: a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

// Arguments are taken by value because the coroutine may be suspended after the caller's own have
// gone. The send skips the relay and tunnel tables.
asio::awaitable<Status> QuorSocket::send_control(SocketAddress destination,
                                                 std::optional<asio::ip::address> source,
                                                 std::vector<uint8_t> payload) {
    if (payload.size() > kMaxControlPayload) {
        co_return failf("управляющее сообщение длиннее {} байт: {} байт", kMaxControlPayload,
                        payload.size());
    }
    std::vector<uint8_t> datagram(2 + payload.size());
    datagram[0] = 0x00;
    datagram[1] = kControlKind;
    std::copy(payload.begin(), payload.end(), datagram.begin() + 2);
    // Refers to the bytes of `datagram`, which must therefore stay alive and unchanged through
    // every retry.
    const Transmit transmit{destination, 0, datagram, std::nullopt, source};
    for (;;) {
        auto error = inner_->try_send(transmit);
        // Success differs from would_block too, so both final outcomes end here; only a full
        // socket goes on to wait and try again.
        if (error != asio::error::would_block) {
            if (error) {
                co_return fail(os_error_text(error), ErrorKind::Io);
            }
            co_return Status{};
        }
        std::error_code wait_error;
        // The redirect turns a failed wait into an error code, so it ends as a returned failure
        // and not as an exception.
        co_await async_wait_writable(asio::redirect_error(asio::use_awaitable, wait_error));
        if (wait_error) {
            co_return fail(os_error_text(wait_error), ErrorKind::Io);
        }
    }
}

uint64_t QuorSocket::register_tunnel(const SocketAddress& server, TunnelSender sender) {
    const uint64_t number = next_tunnel_number.fetch_add(1);
    // Declared outside the lock's scope so that a replaced sender is destroyed, and its channel
    // closed, after the lock is released.
    Tunnel earlier;
    {
        std::unique_lock lock(tunnels_mutex_);
        auto& entry = tunnels_[server];
        earlier = std::exchange(entry, Tunnel{.number = number, .sender = std::move(sender)});
    }
    return number;
}

uint64_t QuorSocket::register_tunnel(const SocketAddress& server,
                                     quorvane::UnboundedSender<std::vector<uint8_t>> sender) {
    return register_tunnel(
        server, [sender = std::move(sender)](std::vector<uint8_t> datagram) mutable {
            return sender.try_send(std::move(datagram)) == quorvane::TrySendResult::Sent;
        });
}

void QuorSocket::remove_tunnel(const SocketAddress& server, uint64_t number) {
    Tunnel removed;
    {
        std::unique_lock lock(tunnels_mutex_);
        // The number keeps a replaced tunnel from removing its successor: once 5 has taken the
        // place of 4, a removal with 4 changes nothing.
        if (auto found = tunnels_.find(server);
            found != tunnels_.end() && found->second.number == number) {
            removed = std::move(found->second);
            tunnels_.erase(found);
        }
    }
}

bool QuorSocket::has_tunnel(const SocketAddress& server) const {
    std::shared_lock lock(tunnels_mutex_);
    return tunnels_.contains(server);
}

std::optional<QuorSocket::TunnelMark> QuorSocket::tunnel_mark(const SocketAddress& server) const {
    std::shared_lock lock(tunnels_mutex_);
    const auto found = tunnels_.find(server);
    if (found == tunnels_.end()) {
        return std::nullopt;
    }
    return TunnelMark{found->second.number, found->second.received->load()};
}

bool QuorSocket::end_quiet_tunnel(const SocketAddress& server, const TunnelMark& mark) {
    Tunnel ended;
    {
        // The exclusive lock keeps out deliveries, which count under the shared one, so nothing is
        // counted between the comparison and the erase. With a mark of number 5 and 12 received, a
        // thirteenth datagram keeps the tunnel alive.
        std::unique_lock lock(tunnels_mutex_);
        const auto found = tunnels_.find(server);
        if (found == tunnels_.end() ||
            TunnelMark{found->second.number, found->second.received->load()} != mark) {
            return false;
        }
        ended = std::move(found->second);
        tunnels_.erase(found);
    }
    // Its sending end goes here, outside the lock: the tunnel's task finds its channel closed.
    return true;
}

void QuorSocket::close_tunnels() {
    std::unordered_map<SocketAddress, Tunnel, SocketAddressHash> closed;
    {
        std::unique_lock lock(tunnels_mutex_);
        // Swapping empties the table at once and leaves the senders to be destroyed after the lock
        // is released.
        closed.swap(tunnels_);
    }
}

void QuorSocket::deliver_tunnel_datagram(const SocketAddress& source, std::vector<uint8_t> bytes) {
    {
        // The shared lock is enough because the counter is atomic. The count goes up before the
        // queue limit is checked, so even a dropped datagram shows end_quiet_tunnel that the
        // tunnel is active.
        std::shared_lock lock(tunnels_mutex_);
        if (auto found = tunnels_.find(source); found != tunnels_.end()) {
            found->second.received->fetch_add(1);
        }
    }
    RecvWaker waker;
    {
        std::lock_guard lock(tunnel_queue_mutex_);
        if (tunnel_queue_.size() >= kTunnelQueueLimit) {
            return;
        }
        tunnel_queue_.emplace_back(source, std::move(bytes));
        // Taking the waker out makes it fire once; the next poll that finds the queue empty stores
        // a new one.
        waker = std::exchange(recv_waker_, nullptr);
    }
    // Called after the lock is released, since a waker that polls at once would need the same
    // mutex.
    if (waker) {
        waker();
    }
}

}  // namespace quorvane::net
