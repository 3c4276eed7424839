// The state of one QUIC connection: the ngtcp2 connection, its TLS session,
// its streams and the tasks waiting on them. Everything here runs on the
// strand of the endpoint the connection belongs to, except the few accessors
// marked as safe from any thread.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "common/runtime/timer_clock.h"
#include "net/quic/config.h"
#include "net/quic/stream_buffers.h"
#include "net/quic/waiter.h"
#include "net/socket_address.h"

namespace quorvane::net::quic {

class EndpointCore;

using ChunkResult = Result<std::optional<std::vector<uint8_t>>>;

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
  public:
    static constexpr size_t kCidLength = 16;

    // Both run off the strand; the connection is not shared yet.
    static Result<std::shared_ptr<ConnectionCore>> create_client(
        const std::shared_ptr<EndpointCore>& endpoint, const ClientConfig& config,
        const SocketAddress& local, const SocketAddress& remote, std::string_view server_name);
    // `original_dcid` is given when the client proved its address with the
    // Retry token of the Initial.
    static Result<std::shared_ptr<ConnectionCore>> create_server(
        const std::shared_ptr<EndpointCore>& endpoint, const ServerConfig& config,
        const SocketAddress& local, const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
        const ngtcp2_cid* original_dcid = nullptr);
    ~ConnectionCore();

    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    const Strand& strand() const { return strand_; }
    bool is_server() const { return server_; }

    // The endpoint's side (on the strand).
    void register_ids();
    // `to` is the address the datagram came to, when known.
    void read_packet(const SocketAddress& remote, const std::optional<asio::ip::address>& to,
                     std::span<const uint8_t> packet);
    void flush();
    // The endpoint is going away: the connection ends with `error` at once.
    void abandon(const Error& error);
    // The endpoint gave the handshake's place to another: the peer is told with a close of
    // transport error `code`, so that it fails at once rather than at its time-out. (Not a
    // peer that has not proven its address and was sent three times what came from it
    // already: nothing more may go to such an address.)
    void refuse(uint64_t code, const Error& error);
    // Whether nothing has come from the peer for longer than a live client stays silent while
    // its handshake is under way: it sends again at each probe time-out, and a loaded machine
    // or a slow link delays a flight by hundreds of milliseconds.
    bool silent_longer_than_a_client(ngtcp2_tstamp now) const;

    // User operations (on the strand).
    void wait_established(Waiter<Status> waiter);
    void open_stream(bool bidi, Waiter<Result<int64_t>> waiter);
    void accept_stream(bool bidi, Waiter<Result<int64_t>> waiter);
    void read_until_full(int64_t id, std::span<uint8_t> out, Waiter<Result<size_t>> waiter);
    void read_chunk(int64_t id, size_t max, Waiter<ChunkResult> waiter);
    void write(int64_t id, std::span<const uint8_t> bytes, Waiter<Status> waiter);
    void finish(int64_t id, Waiter<Status> waiter);
    void acknowledged(int64_t id, Waiter<Result<uint64_t>> waiter);
    void reset_stream(int64_t id, uint64_t code);
    void set_stream_priority(int64_t id, int priority);
    void stop_stream(int64_t id, uint64_t code);
    // A user handle of one side of a stream went away.
    void release_send(int64_t id);
    void release_recv(int64_t id);
    void close(uint64_t code, std::string_view reason);
    void wait_closed(Waiter<Result<Error>> waiter);
    // The waiters parked on the connection itself (not those of stream reads and writes).
    size_t parked_waiters() const {
        return established_.size() + closed_.size() + accept_bidi_.size() + accept_uni_.size() +
               open_bidi_.size() + open_uni_.size();
    }
    // Bytes held for the streams: received and not yet read, written and not yet acknowledged.
    uint64_t buffered_bytes() const;
    // The peer is trusted now: its receive windows open to the transport's.
    void open_receive_windows();

    // Safe from any thread.
    Result<std::vector<uint8_t>> export_keying_material(std::string_view label, size_t length,
                                                        std::span<const uint8_t> context) const;
    std::chrono::microseconds rtt() const {
        return std::chrono::microseconds(rtt_us_.load(std::memory_order_relaxed));
    }
    std::optional<std::string> peer_close_reason() const;
    bool peer_closed_without_error() const {
        return peer_closed_without_error_.load(std::memory_order_acquire);
    }
    bool ended_by_peer() const { return ended_by_peer_.load(std::memory_order_acquire); }
    // The connection has ended or is closing, or a close was asked for (from any thread).
    bool has_ended() const { return ended_.load(std::memory_order_acquire); }
    // Called before the close is posted to the strand, so that `has_ended` sees it at once.
    void note_close_asked() { ended_.store(true, std::memory_order_release); }
    // Fixed once the handshake is complete.
    const SocketAddress& remote_address() const { return remote_; }
    const std::optional<std::vector<uint8_t>>& peer_certificate() const {
        return peer_certificate_;
    }
    const std::string& alpn() const { return alpn_; }

  private:
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    struct ExactRead {
        Waiter<Result<size_t>> waiter;
        std::span<uint8_t> out;
        size_t filled = 0;
    };
    struct ChunkRead {
        Waiter<ChunkResult> waiter;
        size_t max = 0;
    };
    struct PendingWrite {
        Waiter<Status> waiter;
        std::span<const uint8_t> bytes;
        size_t done = 0;
    };
    struct Stream {
        int64_t id = 0;
        bool local = false;
        bool bidi = false;
        // Receiving side.
        RecvBuffer received;
        bool fin_received = false;
        std::optional<uint64_t> reset_by_peer;
        bool stopped = false;
        std::variant<std::monostate, ExactRead, ChunkRead> read;
        // Sending side.
        SendBuffer sending;
        bool fin_requested = false;
        bool fin_sent = false;
        // The peer asked us to stop sending; its code when we learnt it.
        bool stopped_by_peer = false;
        std::optional<uint64_t> stop_code;
        bool reset = false;
        bool flow_blocked = false;
        bool queued = false;
        // Higher sends first; equal ones take turns.
        int priority = 0;
        std::optional<PendingWrite> write;
        Waiter<Status> finish;
        // Lifetime.
        bool transport_closed = false;
        bool send_handle = false;
        bool recv_handle = false;
    };

    ConnectionCore(const std::shared_ptr<EndpointCore>& endpoint, bool server,
                   const TransportConfig& transport, const SocketAddress& local,
                   const SocketAddress& remote);
    Status init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint32_t version,
                const ngtcp2_pkt_hd* initial, const ngtcp2_cid* original_dcid,
                const ClientConfig* client, const ServerConfig* server,
                std::string_view server_name);
    // A trusted connection's streams get the transport's windows even when
    // they were announced with the untrusted ones.
    void widen_stream_window(const Stream& stream);

    static ngtcp2_callbacks callbacks(bool server);
    static ConnectionCore& of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    static void on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*);
    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                                    void* user_data);
    static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);
    static int on_handshake_completed(ngtcp2_conn*, void* user_data);
    static int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                                   const uint8_t* data, size_t length, void* user_data,
                                   void* stream_user_data);
    static int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                                    void* user_data, void* stream_user_data);
    static int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data);
    static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code,
                               void* user_data, void* stream_user_data);
    static int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code,
                               void* user_data, void* stream_user_data);
    static int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data);
    static int on_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t, void* user_data);
    static int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data,
                                         void* stream_user_data);
    static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data);

    Stream* find_stream(int64_t id);
    std::optional<Error> refuse_read(const Stream* stream) const;
    Stream& remote_stream(int64_t id);
    Stream& add_stream(int64_t id, bool local);
    void maybe_forget(Stream& stream);
    void queue_for_sending(Stream& stream);
    // Whether the stream has something it may send now.
    static bool can_send(const Stream& stream);

    void serve_read(Stream& stream);
    void serve_write(Stream& stream);
    void serve_finish(Stream& stream);
    void serve_writers();
    void serve_accepts();
    void serve_opens();
    void consumed(Stream& stream, size_t bytes);
    void note_stopped_by_peer(Stream& stream, std::optional<uint64_t> code);

    // Writes and sends what the connection has to send.
    void write_packets();
    bool send_batch(std::span<const uint8_t> bytes, size_t segment, const ngtcp2_path& path);
    // The source address of what leaves on a path whose local end is `local`.
    static std::optional<asio::ip::address> source_of(const ngtcp2_addr& local);
    void arm_timer();
    void on_timer();
    // The endpoint's clock in the transport's nanoseconds.
    ngtcp2_tstamp now_ts() const;

    // Ends the connection: every waiting task fails with `error`.
    void terminate(Error error, Phase phase);
    // A fatal ngtcp2 error from reading or writing.
    void fail_with(int liberr);
    void send_close(const ngtcp2_connection_close_error& error);
    void finish_closing();
    Error closed_error() const;
    void update_rtt();

    std::weak_ptr<EndpointCore> endpoint_;
    Strand strand_;
    bool server_;
    TransportConfig transport_;
    // The TLS session points into its crypto configuration's credentials: the connection
    // keeps that configuration alive, whatever its caller does with its own copy.
    std::shared_ptr<const void> crypto_owner_;
    SocketAddress local_;
    SocketAddress remote_;
    ngtcp2_path_storage path_{};
    ngtcp2_conn* conn_ = nullptr;
    std::string server_name_;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    // The TLS session is touched from other threads (keying material export).
    mutable std::mutex tls_mutex_;

    Phase phase_ = Phase::Handshaking;
    std::optional<Error> error_;
    std::vector<std::vector<uint8_t>> cids_;
    std::vector<uint8_t> client_initial_dcid_;

    std::unordered_map<int64_t, Stream> streams_;
    std::deque<int64_t> send_queue_;
    std::deque<int64_t> incoming_bidi_;
    std::deque<int64_t> incoming_uni_;
    std::deque<Waiter<Result<int64_t>>> accept_bidi_;
    std::deque<Waiter<Result<int64_t>>> accept_uni_;
    std::deque<Waiter<Result<int64_t>>> open_bidi_;
    std::deque<Waiter<Result<int64_t>>> open_uni_;
    std::vector<Waiter<Status>> established_;
    std::vector<Waiter<Result<Error>>> closed_;
    uint64_t send_outstanding_ = 0;
    // The windows announced to a peer not trusted yet, and whether it is now.
    uint64_t announced_stream_window_ = 0;
    uint64_t announced_receive_window_ = 0;
    bool trusted_ = true;

    const quorvane::TimerClock& clock_;
    std::unique_ptr<quorvane::ClockTimer> timer_;
    ngtcp2_tstamp timer_deadline_ = UINT64_MAX;
    bool timer_armed_ = false;
    bool waiting_writable_ = false;
    std::vector<uint8_t> close_packet_;
    // Where the close goes: the connection's path when it closed.
    SocketAddress close_destination_;
    std::optional<asio::ip::address> close_source_;
    uint64_t packets_while_closing_ = 0;
    // When the last packet from the peer came (from creation on).
    ngtcp2_tstamp last_heard_ = 0;
    ngtcp2_tstamp closing_until_ = 0;

    bool stateless_reset_ = false;
    std::atomic<bool> handshake_done_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> peer_closed_without_error_{false};
    std::atomic<bool> ended_by_peer_{false};
    std::atomic<int64_t> rtt_us_{0};
    mutable std::mutex info_mutex_;
    std::optional<std::string> peer_close_reason_;
    std::optional<std::vector<uint8_t>> peer_certificate_;
    std::string alpn_;
};

}  // namespace quorvane::net::quic
