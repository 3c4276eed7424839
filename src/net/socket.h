// QuorSocket: the UDP socket under one QUIC endpoint. Besides QUIC it carries
// the system's control, relayed and hole-punch datagrams; it separates them on
// receipt, wraps QUIC packets for peers behind a relay channel, and diverts
// datagrams for servers reached through a TCP tunnel into that tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/udp.hpp>

#include "common/runtime/channel.h"
#include "net/error_types.h"
#include "net/socket_address.h"
#include "net/udp_io.h"

namespace quorvane::net {

// A control datagram as its channel delivers it: where it came from and the
// bytes after the 00 03 marker.
struct ControlDatagram {
    SocketAddress source;
    std::vector<uint8_t> payload;
};

// Offers one control datagram (source, payload) without waiting; false when
// the channel is full or closed. Dropping it closes the channel.
using ControlSender = std::move_only_function<bool(const SocketAddress&, std::vector<uint8_t>)>;
// Pushes one datagram into a tunnel's outgoing channel; false when closed.
// Dropping it closes the channel, which ends the tunnel.
using TunnelSender = std::move_only_function<bool(std::vector<uint8_t>)>;
// Called once when a receive that found the tunnel queue empty may find
// something there now.
using RecvWaker = std::function<void()>;

class QuorSocket {
  public:
    // Datagrams received through tunnels and not yet taken, at most.
    static constexpr size_t kTunnelQueueLimit = 8192;
    // Relay mappings kept at most. Past it a new one takes the place of the oldest that no
    // connection uses; when every one is in use, none is made.
    static constexpr size_t kRelayMappingLimit = 256;

    // Over the operating-system socket `socket`.
    explicit QuorSocket(asio::ip::udp::socket socket);
    // Over any datagram transport (tests pass a simulated one).
    explicit QuorSocket(std::unique_ptr<DatagramTransport> inner);

    QuorSocket(const QuorSocket&) = delete;
    QuorSocket& operator=(const QuorSocket&) = delete;

    // The QUIC transport's side.
    std::string debug_text() const;
    // Success, asio::error::would_block or the system's error.
    std::error_code try_send(const Transmit& transmit);
    // Receives and separates datagrams: the QUIC datagrams found are placed at
    // the front of the buffers (error would_block: nothing yet; the waker is
    // kept for datagrams that arrive through tunnels).
    RecvOutcome poll_recv(std::span<const std::span<uint8_t>> buffers, std::span<RecvMeta> meta,
                          const RecvWaker& waker);
    Result<SocketAddress> local_addr() const { return inner_->local_addr(); }
    size_t max_transmit_segments() const { return inner_->max_transmit_segments(); }
    size_t max_receive_segments() const { return inner_->max_receive_segments(); }
    bool may_fragment() const { return inner_->may_fragment(); }

    // Readiness of the transport underneath; the handler runs on its
    // associated executor.
    template <class Token>
    auto async_wait_readable(Token&& token) {
        return async_wait_ready(DatagramTransport::Wait::Read, std::forward<Token>(token));
    }
    template <class Token>
    auto async_wait_writable(Token&& token) {
        return async_wait_ready(DatagramTransport::Wait::Write, std::forward<Token>(token));
    }
    asio::any_io_executor executor() { return inner_->executor(); }

    // The virtual address under which the peer behind relay channel `channel`
    // of the server at `server` is reached; nothing when every mapping is in use.
    std::optional<SocketAddress> relay_peer_addr(const SocketAddress& server, uint32_t channel);
    std::optional<SocketAddress> find_relay_peer(const SocketAddress& server,
                                                 uint32_t channel) const;
    // A connection to the virtual address `peer` begins or ends: a mapping in use is never
    // forgotten. `hold_relay_peer` is false (and nothing is held) when `peer` has no mapping.
    bool hold_relay_peer(const SocketAddress& peer);
    void release_relay_peer(const SocketAddress& peer);
    // Tests fill the table with a few sessions instead of 256.
    void set_relay_mapping_limit(size_t limit);

    // Sends a hole-punch datagram built by the caller; errors are dropped.
    void send_punch(const SocketAddress& destination, std::span<const uint8_t> datagram);
    // Viewers punched toward for a while at once, at most: a flood of announced viewers
    // costs the host no more than that. `begin_punching` is false when all places are taken;
    // each true is followed by one `end_punching`.
    static constexpr size_t kPunchingLimit = 64;
    bool begin_punching();
    void end_punching();

    // Installs the channel that receives control datagrams, dropping (and so
    // closing) an earlier one.
    void set_control_channel(ControlSender sender);
    // A new channel of `capacity` control datagrams in place of any earlier one;
    // the earlier receiver sees its channel closed once it is empty.
    quorvane::Receiver<ControlDatagram> subscribe_control(size_t capacity = 32);
    // One control datagram (00 03 + payload) straight through the socket, from
    // the given source address when one is given.
    asio::awaitable<Status> send_control(SocketAddress destination,
                                         std::optional<asio::ip::address> source,
                                         std::vector<uint8_t> payload);

    // Which tunnel to a server is registered and how many datagrams it has brought so far.
    struct TunnelMark {
        uint64_t number = 0;
        uint64_t received = 0;
        bool operator==(const TunnelMark&) const = default;
    };

    uint64_t register_tunnel(const SocketAddress& server, TunnelSender sender);
    uint64_t register_tunnel(const SocketAddress& server,
                             quorvane::UnboundedSender<std::vector<uint8_t>> sender);
    void remove_tunnel(const SocketAddress& server, uint64_t number);
    bool has_tunnel(const SocketAddress& server) const;
    std::optional<TunnelMark> tunnel_mark(const SocketAddress& server) const;
    // Ends the tunnel to `server` when it is still the one `mark` was taken of and has brought
    // nothing since: true when it was ended.
    bool end_quiet_tunnel(const SocketAddress& server, const TunnelMark& mark);
    void close_tunnels();
    void deliver_tunnel_datagram(const SocketAddress& source, std::vector<uint8_t> bytes);

  private:
    template <class Token>
    auto async_wait_ready(DatagramTransport::Wait wait, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this, wait](auto handler) {
                auto target = asio::get_associated_executor(handler, inner_->executor());
                inner_->async_wait(
                    wait, [handler = std::move(handler), target](std::error_code error) mutable {
                        asio::dispatch(target, [handler = std::move(handler), error]() mutable {
                            std::move(handler)(error);
                        });
                    });
            },
            token);
    }

    struct RelayTarget {
        SocketAddress server;
        uint32_t channel = 0;
        // When it was made (a count of mappings made), and the connections using it.
        uint64_t made = 0;
        uint32_t users = 0;
    };
    struct RelayKey {
        SocketAddress server;
        uint32_t channel = 0;
        bool operator==(const RelayKey&) const = default;
    };
    struct RelayKeyHash {
        size_t operator()(const RelayKey& key) const {
            return SocketAddressHash()(key.server) * 31 + key.channel;
        }
    };
    struct Tunnel {
        uint64_t number = 0;
        TunnelSender sender;
        // Datagrams delivered from the server; counted under the read lock of the table.
        std::shared_ptr<std::atomic<uint64_t>> received =
            std::make_shared<std::atomic<uint64_t>>(0);
    };

    std::error_code send_datagram(const SocketAddress& destination, std::span<const uint8_t> bytes,
                                  uint8_t ecn, const std::optional<asio::ip::address>& source_ip);
    // Whether a received datagram is QUIC to pass on (rewritten in place when
    // it was relayed).
    bool accept_datagram(std::span<uint8_t> buffer, RecvMeta& meta);
    void deliver_control(const SocketAddress& source, std::span<const uint8_t> payload);

    std::unique_ptr<DatagramTransport> inner_;

    mutable std::shared_mutex relay_by_addr_mutex_;
    std::unordered_map<SocketAddress, RelayTarget, SocketAddressHash> relay_by_addr_;
    mutable std::shared_mutex relay_by_channel_mutex_;
    std::unordered_map<RelayKey, SocketAddress, RelayKeyHash> relay_by_channel_;
    // Both under relay_by_addr_mutex_.
    uint64_t relay_mappings_made_ = 0;
    size_t relay_mapping_limit_ = kRelayMappingLimit;

    mutable std::shared_mutex tunnels_mutex_;
    std::unordered_map<SocketAddress, Tunnel, SocketAddressHash> tunnels_;

    std::mutex tunnel_queue_mutex_;
    std::deque<std::pair<SocketAddress, std::vector<uint8_t>>> tunnel_queue_;
    RecvWaker recv_waker_;

    std::atomic<size_t> punching_{0};

    std::mutex control_mutex_;
    std::optional<ControlSender> control_;
};

}  // namespace quorvane::net
