// QUIC connections and streams as tasks use them. Every operation may be
// awaited from any executor; the work happens on the endpoint's strand.
//
// A connection stays open while any handle of it lives: a Connection copy, a
// Connecting, or one of its streams. When the last one goes, the connection
// is closed with application code 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/error_types.h"
#include "net/socket_address.h"
#include "proto/frame_stream.h"

namespace quorvane::net::quic {

class ConnectionCore;
class EndpointCore;

// Keeps a connection open; the last one closes it with code 0.
class ConnectionRef {
  public:
    explicit ConnectionRef(std::shared_ptr<ConnectionCore> core) : core_(std::move(core)) {}
    ~ConnectionRef();
    ConnectionRef(const ConnectionRef&) = delete;
    ConnectionRef& operator=(const ConnectionRef&) = delete;

    const std::shared_ptr<ConnectionCore>& core() const { return core_; }

  private:
    std::shared_ptr<ConnectionCore> core_;
};

// The receiving side of a stream. One reader at a time.
class RecvStream : public quorvane::proto::FrameInput {
  public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<ConnectionRef> connection, int64_t id);
    RecvStream(RecvStream&& other) noexcept = default;
    RecvStream& operator=(RecvStream&& other) noexcept;
    ~RecvStream() override;

    explicit operator bool() const { return static_cast<bool>(connection_); }
    int64_t id() const { return id_; }

    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> out) override;
    // The next piece of at most `max` bytes; nothing once the stream has ended.
    asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> read_chunk(size_t max = 65536);
    // Everything up to the end of the stream; more than `limit` bytes fail.
    asio::awaitable<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
    // Asks the peer to stop sending; later reads fail.
    void stop(uint64_t code);

  private:
    void release();

    std::shared_ptr<ConnectionRef> connection_;
    int64_t id_ = -1;
};

// The sending side of a stream. One writer at a time.
class SendStream : public quorvane::proto::FrameOutput {
  public:
    SendStream() = default;
    SendStream(std::shared_ptr<ConnectionRef> connection, int64_t id);
    SendStream(SendStream&& other) noexcept = default;
    SendStream& operator=(SendStream&& other) noexcept;
    // A stream dropped without finish or reset is finished.
    ~SendStream() override;

    explicit operator bool() const { return static_cast<bool>(connection_); }
    int64_t id() const { return id_; }

    // Completes once every byte is buffered for sending (the connection's send
    // window bounds the buffer); fails when the peer stopped the stream or the
    // connection ended.
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override;
    // Ends the stream and waits until the peer has acknowledged all of it.
    asio::awaitable<Status> finish();
    // How many bytes from the stream's start the peer has acknowledged so far: what was
    // written may still be on its way long after the write.
    asio::awaitable<Result<uint64_t>> acknowledged();
    // Abandons what was not yet delivered.
    void reset(uint64_t code);
    // Streams of a higher priority send first when several have data; streams start at 0.
    void set_priority(int priority);

  private:
    void release();

    std::shared_ptr<ConnectionRef> connection_;
    int64_t id_ = -1;
};

// Both sides of a bidirectional stream; as a frame stream it reads from
// `recv` and writes to `send`.
class BiStream : public quorvane::proto::FrameStream {
  public:
    BiStream() = default;
    BiStream(SendStream send_side, RecvStream recv_side)
        : send(std::move(send_side)), recv(std::move(recv_side)) {}
    BiStream(BiStream&&) noexcept = default;
    BiStream& operator=(BiStream&&) noexcept = default;

    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> out) override {
        return recv.read_until_full(out);
    }
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
        return send.write_all(bytes);
    }

    SendStream send;
    RecvStream recv;
};

class Connection {
  public:
    Connection() = default;
    explicit Connection(std::shared_ptr<ConnectionRef> connection)
        : connection_(std::move(connection)) {}

    explicit operator bool() const { return static_cast<bool>(connection_); }

    asio::awaitable<Result<BiStream>> open_bi() const;
    asio::awaitable<Result<SendStream>> open_uni() const;
    asio::awaitable<Result<BiStream>> accept_bi() const;
    asio::awaitable<Result<RecvStream>> accept_uni() const;

    // The peer is trusted now (it logged in): a connection that was served
    // with small receive windows until then gets those of its transport
    // settings, on its streams of today and of later.
    void open_receive_windows() const;
    // Closes the connection with an application code and reason.
    void close(uint64_t code, std::string_view reason) const;
    // Waits until the connection has ended; gives what ended it.
    asio::awaitable<Error> closed() const;
    // Whether the connection has ended or is closing, by either side, a close asked for
    // before (from any thread) included. Safe from any thread.
    bool is_closed() const;

    // TLS exporter (RFC 8446, 7.5) of this connection's session.
    Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context = {}) const;
    std::chrono::microseconds rtt() const;
    // The reason of the peer's application close with a code other than 0.
    std::optional<std::string> peer_close_reason() const;
    // Whether the peer closed the connection with application code 0: it left, nothing
    // failed. Safe from any thread.
    bool peer_closed_without_error() const;
    SocketAddress remote_address() const;
    std::optional<std::vector<uint8_t>> peer_certificate() const;
    std::string alpn() const;

    // The tasks waiting on the connection (for its end, its handshake, a stream to open or
    // accept): a task that gave up is not among them.
    asio::awaitable<size_t> waiting_tasks() const;
    // What the connection holds for its streams: bytes received and not yet read, and bytes
    // written and not yet acknowledged by the peer.
    asio::awaitable<uint64_t> buffered_bytes() const;

    // Two handles of the same connection.
    bool operator==(const Connection& other) const;

  private:
    std::shared_ptr<ConnectionRef> connection_;
};

// An outgoing connection whose handshake is under way.
class Connecting {
  public:
    Connecting() = default;
    explicit Connecting(std::shared_ptr<ConnectionRef> connection)
        : connection_(std::move(connection)) {}

    // The connection once the handshake completed, or what stopped it.
    asio::awaitable<Result<Connection>> established() const;
    // Whether the peer itself ended the attempt (its close or a stateless reset reached this
    // side): the path to it carries its answers. Safe from any thread.
    bool ended_by_peer() const;

  private:
    std::shared_ptr<ConnectionRef> connection_;
};

}  // namespace quorvane::net::quic
