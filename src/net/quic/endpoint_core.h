// One QUIC endpoint over a QuorSocket: it reads the socket, routes packets to
// connections by connection ID, accepts new connections when it serves, and
// starts outgoing ones. All of it runs on one strand.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include "common/runtime/timer_clock.h"
#include "net/quic/config.h"
#include "net/quic/waiter.h"
#include "net/socket.h"

namespace quorvane::net::quic {

class ConnectionCore;

// ngtcp2's time stamps: nanoseconds of the endpoint's clock.
ngtcp2_tstamp quic_timestamp(const quorvane::TimerClock& clock);

// The address a reply leaves from: the one its datagram came to, so that a
// peer that dialled one of several addresses of this machine hears back from
// that one. Nothing (the system chooses) when it is not known or not ours alone.
using SourceIp = std::optional<asio::ip::address>;
SourceIp reply_source(const std::optional<asio::ip::address>& destination);

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  public:
    static std::shared_ptr<EndpointCore> create(asio::any_io_executor executor,
                                                std::shared_ptr<QuorSocket> socket,
                                                std::shared_ptr<const ServerConfig> server,
                                                const quorvane::TimerClock& clock);
    ~EndpointCore();

    const Strand& strand() const { return strand_; }
    const std::shared_ptr<QuorSocket>& socket() const { return socket_; }
    // The clock every timer of the endpoint and its connections runs on.
    const quorvane::TimerClock& clock() const { return clock_; }
    const SocketAddress& local_address() const { return local_; }
    std::span<const uint8_t> reset_secret() const { return reset_secret_; }
    bool closing() const { return closing_.load(); }

    // From any thread: checks the address and starts a connection.
    Result<std::shared_ptr<ConnectionCore>> connect(const ClientConfig& config,
                                                    SocketAddress remote,
                                                    std::string_view server_name);

    // On the strand.
    void start();
    void accept(Waiter<Result<std::shared_ptr<ConnectionCore>>> waiter);
    size_t accept_waiters() const { return accept_waiters_.size(); }
    size_t connections_held() const { return live_.size(); }
    void close_all(uint64_t code, std::string_view reason);
    // The last handle went away: every connection ends, the socket is no
    // longer read.
    void shutdown();

    // From connections, on the strand.
    void register_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionCore>& owner);
    void unregister_cid(std::span<const uint8_t> cid);
    void forget(ConnectionCore* connection);
    void incoming_established(const std::shared_ptr<ConnectionCore>& connection);
    void incoming_handshake_failed(const SocketAddress& remote, const Error& error);
    // A connection began its closing period (closing or draining): past
    // `kMaxClosingConnections`, the one that began first ends it now.
    void closing_started(ConnectionCore* connection);

    // From any thread.
    void set_handshake_failure_observer(
        std::function<void(const SocketAddress&, const Error&)> observer);
    // An incoming connection's handshake is over (completed or not).
    void handshake_over(ConnectionCore* connection);
    std::error_code send(const Transmit& transmit) { return socket_->try_send(transmit); }
    // Where a connection gathers a batch of packets before sending it (on the strand): one
    // for all of them, as they write one after another and a batch never outlives its write.
    // A buffer of each would hold up to a batch (some 90 KB) for every connection as long as
    // it lives, however many a crowd of peers keeps open.
    std::vector<uint8_t>& send_buffer() { return send_buffer_; }

  private:
    static constexpr size_t kRecvBuffers = 8;
    static constexpr size_t kRecvBufferSize = 65536;
    // Batches read from the socket before the connections get to send.
    static constexpr int kBatchesPerTurn = 16;

    EndpointCore(asio::any_io_executor executor, std::shared_ptr<QuorSocket> socket,
                 std::shared_ptr<const ServerConfig> server, const quorvane::TimerClock& clock);

    void arm_read();
    void on_readable();
    // `to` is where the datagram came to, and so where answers leave from.
    void handle_packet(const SocketAddress& source, const SourceIp& to,
                       std::span<const uint8_t> packet,
                       std::vector<std::shared_ptr<ConnectionCore>>& touched);
    void accept_initial(const SocketAddress& source, const SourceIp& to,
                        std::span<const uint8_t> packet,
                        std::vector<std::shared_ptr<ConnectionCore>>& touched);
    // A closing endpoint turns new connections away at once.
    void refuse_initial(const SocketAddress& source, const SourceIp& to,
                        std::span<const uint8_t> packet);
    // Whether a new connection from `source` fits the handshake limits; a
    // Retry instead when it must first prove its address. `original_dcid` is
    // set when its Retry token holds. When every place is taken, a proven
    // address gets one whose client has abandoned it (see below), or waits.
    enum class Admission { Accept, Retry, Drop };
    Admission admit(const SocketAddress& source, const SourceIp& to, const ngtcp2_pkt_hd& header,
                    ngtcp2_cid& original_dcid, bool& validated);
    using Handshakes = std::deque<std::pair<uint64_t, ConnectionCore*>>;
    // The handshake that gives up its place to a new one from `address`: an
    // abandoned one of that address when it holds its share already (unless
    // the host is full and an address holding fewer waits); otherwise, when
    // all places are taken, an abandoned one of an address holding more than
    // `address`, the one holding the most first. Null when the new one must
    // wait.
    ConnectionCore* handshake_to_give_up(const asio::ip::address& address, ngtcp2_tstamp now);
    // The oldest handshake of `held` whose client has gone silent, or null.
    ConnectionCore* oldest_abandoned(const Handshakes& held, ngtcp2_tstamp now) const;
    size_t held_by(const asio::ip::address& address) const;
    // Places taken in all: by handshakes under way, and by connections whose handshake is over
    // that the application has not taken yet. Those keep their place until it takes them, so
    // that peers completing handshakes faster than it takes connections cannot pile up
    // connections, each with its TLS session and transport state, without bound.
    size_t places_taken() const;
    // A proven Initial of `address` found no place: its client sends it again soon.
    void note_waiting(const asio::ip::address& address, ngtcp2_tstamp now);
    void send_retry(const SocketAddress& source, const SourceIp& from, const ngtcp2_pkt_hd& header);
    void send_stateless_close(const SocketAddress& source, const SourceIp& from,
                              const ngtcp2_pkt_hd& header, uint64_t code);
    void send_version_negotiation(const SocketAddress& source, const SourceIp& from,
                                  std::span<const uint8_t> dcid, std::span<const uint8_t> scid);
    void serve_accepts();
    // A connection joins or leaves `live_`; one to a relayed peer holds that peer's relay
    // mapping meanwhile.
    void add_live(const std::shared_ptr<ConnectionCore>& connection);
    void remove_live(ConnectionCore* connection);

    Strand strand_;
    std::shared_ptr<QuorSocket> socket_;
    std::shared_ptr<const ServerConfig> server_;
    const quorvane::TimerClock& clock_;
    SocketAddress local_;
    std::atomic<bool> closing_{false};
    bool read_armed_ = false;
    bool shut_down_ = false;
    std::array<uint8_t, 32> reset_secret_{};
    std::array<uint8_t, 32> token_secret_{};

    // Incoming connections in handshake, and per source address in the order
    // they came (with their arrival numbers).
    std::unordered_map<ConnectionCore*, asio::ip::address> handshaking_;
    std::map<asio::ip::address, Handshakes> handshaking_per_address_;
    // Addresses whose proven Initial found no place lately, and when (at most
    // kMaxWaiting; forgotten after kWaitingRemembered, by when a client still
    // there has sent its Initial again).
    static constexpr size_t kMaxWaiting = 64;
    static constexpr ngtcp2_duration kWaitingRemembered = 4 * NGTCP2_SECONDS;
    std::map<asio::ip::address, ngtcp2_tstamp> waiting_;
    uint64_t handshakes_arrived_ = 0;
    // Handshakes reached the Retry threshold since memory was last given back.
    bool under_pressure_ = false;

    std::unordered_map<std::string, std::shared_ptr<ConnectionCore>> by_cid_;
    std::unordered_map<ConnectionCore*, std::shared_ptr<ConnectionCore>> live_;
    // The live connections that hold a relay mapping of the socket.
    std::unordered_set<ConnectionCore*> relay_holders_;
    std::deque<std::shared_ptr<ConnectionCore>> accepted_;
    // Connections in their closing period, in the order they began it.
    std::deque<std::weak_ptr<ConnectionCore>> closing_connections_;
    std::deque<Waiter<Result<std::shared_ptr<ConnectionCore>>>> accept_waiters_;
    std::mutex observer_mutex_;
    std::function<void(const SocketAddress&, const Error&)> handshake_failure_observer_;

    std::vector<std::vector<uint8_t>> recv_storage_;
    std::vector<std::span<uint8_t>> recv_buffers_;
    std::vector<RecvMeta> recv_meta_;
    std::vector<uint8_t> send_buffer_;
};

}  // namespace quorvane::net::quic
