/*
 * Gives tasks their handles to a connection whose state lives in a ConnectionCore and is changed
 * on its strand. Awaited operations go through on_strand, which supplies a Waiter for the core to
 * complete; calls such as stop, reset and close are posted and return at once. Queries such as rtt
 * and is_closed ask the core directly on the caller's thread. Streams, Connection and Connecting
 * share one ConnectionRef, whose destructor closes the connection once the last of them is gone. A
 * default-made or moved-from handle is empty: its operations give an error or a neutral value, or
 * do nothing.
 */
#include "net/quic/connection.h"

#include <asio/post.hpp>

#include "net/quic/connection_core.h"
#include "net/quic/errors.h"
#include "net/quic/waiter.h"

namespace quorvane::net::quic {

ConnectionRef::~ConnectionRef() {
    // The lambda holds its own reference to the core, which therefore lives until the close has
    // run. An explicit Connection::close was posted to the same strand earlier, so its code
    // reaches the core before this 0.
    asio::post(core_->strand(), [core = core_] { core->close(0, {}); });
}

// ---- RecvStream -------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<ConnectionRef> connection, int64_t id)
    : connection_(std::move(connection)), id_(id) {}

// The stream held so far is released before the new one is taken over, or the core would not learn
// that its reader is gone. The self check keeps a self-move from releasing a live stream.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
    }
    return *this;
}

RecvStream::~RecvStream() {
    release();
}

void RecvStream::release() {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    // The connection reference travels inside the posted work, so even if it is the last one,
    // release_recv runs before ~ConnectionRef can post its close. The move also empties this
    // handle, which makes a second release do nothing.
    asio::post(core->strand(),
               [core, id = id_, keep = std::move(connection_)] { core->release_recv(id); });
}

asio::awaitable<Result<size_t>> RecvStream::read_until_full(std::span<uint8_t> out) {
    if (!connection_) {
        co_return fail(closed_stream_error());
    }
    // An empty buffer succeeds here without asking the core, even if the connection has ended
    // meanwhile.
    if (out.empty()) {
        co_return size_t{0};
    }
    auto core = connection_->core();
    // The lambda carries the span, not the memory behind it: the caller's buffer must stay alive
    // until the await completes.
    auto operation = on_strand<Result<size_t>>(
        core->strand(), [core, id = id_, out](Waiter<Result<size_t>> waiter) {
            core->read_until_full(id, out, std::move(waiter));
        });
    co_return co_await std::move(operation);
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> RecvStream::read_chunk(size_t max) {
    if (!connection_) {
        co_return fail(closed_stream_error());
    }
    auto core = connection_->core();
    auto operation =
        on_strand<ChunkResult>(core->strand(), [core, id = id_, max](Waiter<ChunkResult> waiter) {
            core->read_chunk(id, max, std::move(waiter));
        });
    co_return co_await std::move(operation);
}

asio::awaitable<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
    std::vector<uint8_t> all;
    for (;;) {
        auto piece = co_await read_chunk(65536);
        if (!piece) {
            co_return fail(std::move(piece).error());
        }
        if (!*piece) {
            co_return all;
        }
        // Tested before the append, so `all` stays within the limit: with a limit of 100 and 90
        // bytes held, a piece of 10 is taken and one of 11 fails. On failure the bytes gathered so
        // far are dropped, and the stream itself is not stopped here.
        if (all.size() + (*piece)->size() > limit) {
            co_return failf("поток длиннее {} байт", limit);
        }
        all.insert(all.end(), (*piece)->begin(), (*piece)->end());
    }
}

void RecvStream::stop(uint64_t code) {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    // The handle stays attached after this, so release_recv is still posted when the stream is
    // dropped, behind the stop on the same strand.
    asio::post(core->strand(), [core, id = id_, code] { core->stop_stream(id, code); });
}

// ---- SendStream -------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnectionRef> connection, int64_t id)
    : connection_(std::move(connection)), id_(id) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
    }
    return *this;
}

SendStream::~SendStream() {
    release();
}

void SendStream::release() {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    // As on the receiving side, release_send runs before the reference goes. If this was the last
    // handle, the close with code 0 follows straight after, so data still under way may not arrive
    // unless finish() was awaited first.
    asio::post(core->strand(),
               [core, id = id_, keep = std::move(connection_)] { core->release_send(id); });
}

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> bytes) {
    if (!connection_) {
        co_return fail(closed_stream_error());
    }
    if (bytes.empty()) {
        co_return Status{};
    }
    auto core = connection_->core();
    // The bytes are passed as a view, so they must stay valid and unchanged until the await
    // completes.
    auto operation =
        on_strand<Status>(core->strand(), [core, id = id_, bytes](Waiter<Status> waiter) {
            core->write(id, bytes, std::move(waiter));
        });
    co_return co_await std::move(operation);
}

asio::awaitable<Status> SendStream::finish() {
    if (!connection_) {
        co_return fail(closed_stream_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Status>(core->strand(), [core, id = id_](Waiter<Status> waiter) {
        core->finish(id, std::move(waiter));
    });
    co_return co_await std::move(operation);
}

asio::awaitable<Result<uint64_t>> SendStream::acknowledged() {
    if (!connection_) {
        co_return fail(closed_stream_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<uint64_t>>(core->strand(),
                                                 [core, id = id_](Waiter<Result<uint64_t>> waiter) {
                                                     core->acknowledged(id, std::move(waiter));
                                                 });
    co_return co_await std::move(operation);
}

void SendStream::reset(uint64_t code) {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    asio::post(core->strand(), [core, id = id_, code] { core->reset_stream(id, code); });
}

void SendStream::set_priority(int priority) {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    asio::post(core->strand(),
               [core, id = id_, priority] { core->set_stream_priority(id, priority); });
}

// ---- Connection -------------------------------------------------------------

asio::awaitable<Result<BiStream>> Connection::open_bi() const {
    if (!connection_) {
        co_return fail(locally_closed_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<int64_t>>(
        core->strand(),
        [core](Waiter<Result<int64_t>> waiter) { core->open_stream(true, std::move(waiter)); });
    auto id = co_await std::move(operation);
    if (!id) {
        co_return fail(std::move(id).error());
    }
    // Both halves share the connection reference and the id but are released separately, so
    // dropping one leaves the other holding the connection open. `connection_` is read again after
    // the wait, so this Connection object must outlive the awaited call; the same holds for
    // open_uni and both accepts.
    co_return BiStream{SendStream(connection_, *id), RecvStream(connection_, *id)};
}

asio::awaitable<Result<SendStream>> Connection::open_uni() const {
    if (!connection_) {
        co_return fail(locally_closed_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<int64_t>>(
        core->strand(),
        [core](Waiter<Result<int64_t>> waiter) { core->open_stream(false, std::move(waiter)); });
    auto id = co_await std::move(operation);
    if (!id) {
        co_return fail(std::move(id).error());
    }
    co_return SendStream(connection_, *id);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() const {
    if (!connection_) {
        co_return fail(locally_closed_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<int64_t>>(
        core->strand(),
        [core](Waiter<Result<int64_t>> waiter) { core->accept_stream(true, std::move(waiter)); });
    auto id = co_await std::move(operation);
    if (!id) {
        co_return fail(std::move(id).error());
    }
    co_return BiStream{SendStream(connection_, *id), RecvStream(connection_, *id)};
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() const {
    if (!connection_) {
        co_return fail(locally_closed_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<int64_t>>(
        core->strand(),
        [core](Waiter<Result<int64_t>> waiter) { core->accept_stream(false, std::move(waiter)); });
    auto id = co_await std::move(operation);
    if (!id) {
        co_return fail(std::move(id).error());
    }
    co_return RecvStream(connection_, *id);
}

void Connection::open_receive_windows() const {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    asio::post(core->strand(), [core] { core->open_receive_windows(); });
}

void Connection::close(uint64_t code, std::string_view reason) const {
    if (!connection_) {
        return;
    }
    auto core = connection_->core();
    // Noted on the caller's thread, ahead of the posted close, so that is_closed() need not wait
    // for the strand to take this close into account.
    core->note_close_asked();
    // The reason is copied because the text behind the view may be gone by the time the strand
    // runs the close.
    asio::post(core->strand(),
               [core, code, reason = std::string(reason)] { core->close(code, reason); });
}

asio::awaitable<Error> Connection::closed() const {
    if (!connection_) {
        co_return locally_closed_error();
    }
    auto core = connection_->core();
    auto operation = on_strand<Result<Error>>(core->strand(), [core](Waiter<Result<Error>> waiter) {
        core->wait_closed(std::move(waiter));
    });
    auto result = co_await std::move(operation);
    // The value waited for is itself an Error, so both outcomes give one: the stored cause, or the
    // failure of the wait.
    co_return result ? std::move(*result) : std::move(result).error();
}

namespace {

// A count the connection's state gives on its strand; 0 for no connection.
template <class Count>
asio::awaitable<uint64_t> count_on_strand(const std::shared_ptr<ConnectionRef>& connection,
                                          Count count) {
    if (!connection) {
        co_return 0;
    }
    auto core = connection->core();
    auto operation =
        on_strand<Result<uint64_t>>(core->strand(), [core, count](Waiter<Result<uint64_t>> waiter) {
            // Counting and completing happen in one step on the strand, so no other work there
            // changes the state halfway. The number may be out of date once the caller resumes.
            waiter.complete(Result<uint64_t>(count(*core)));
        });
    auto counted = co_await std::move(operation);
    // A failed wait also reads as 0, so 0 does not prove that the connection holds nothing.
    co_return counted.value_or(0);
}

}  // namespace

asio::awaitable<size_t> Connection::waiting_tasks() const {
    co_return co_await count_on_strand(
        connection_, [](const ConnectionCore& core) { return core.parked_waiters(); });
}

asio::awaitable<uint64_t> Connection::buffered_bytes() const {
    co_return co_await count_on_strand(
        connection_, [](const ConnectionCore& core) { return core.buffered_bytes(); });
}

Result<std::vector<uint8_t>> Connection::export_keying_material(
    std::string_view label, size_t length, std::span<const uint8_t> context) const {
    if (!connection_) {
        return fail(locally_closed_error());
    }
    return connection_->core()->export_keying_material(label, length, context);
}

std::chrono::microseconds Connection::rtt() const {
    // Zero here marks an empty handle, not a fast path; check the handle before dividing by this
    // or deriving a time-out from it.
    return connection_ ? connection_->core()->rtt() : std::chrono::microseconds(0);
}

bool Connection::is_closed() const {
    // An empty handle counts as closed, so a loop that polls this also ends on a moved-from
    // connection.
    return !connection_ || connection_->core()->has_ended();
}

std::optional<std::string> Connection::peer_close_reason() const {
    return connection_ ? connection_->core()->peer_close_reason() : std::nullopt;
}

bool Connection::peer_closed_without_error() const {
    // False for an empty handle, although is_closed() is true for it: no peer has left.
    return connection_ && connection_->core()->peer_closed_without_error();
}

SocketAddress Connection::remote_address() const {
    return connection_ ? connection_->core()->remote_address() : SocketAddress();
}

std::optional<std::vector<uint8_t>> Connection::peer_certificate() const {
    return connection_ ? connection_->core()->peer_certificate() : std::nullopt;
}

std::string Connection::alpn() const {
    return connection_ ? connection_->core()->alpn() : std::string();
}

bool Connection::operator==(const Connection& other) const {
    // Compares the shared reference, not addresses: copies of one handle are equal, two
    // connections to the same peer are not, and two empty handles are.
    return connection_ == other.connection_;
}

// ---- Connecting -------------------------------------------------------------

bool Connecting::ended_by_peer() const {
    return connection_ && connection_->core()->ended_by_peer();
}

asio::awaitable<Result<Connection>> Connecting::established() const {
    if (!connection_) {
        co_return fail(locally_closed_error());
    }
    auto core = connection_->core();
    auto operation = on_strand<Status>(core->strand(), [core](Waiter<Status> waiter) {
        core->wait_established(std::move(waiter));
    });
    auto done = co_await std::move(operation);
    if (!done) {
        co_return fail(std::move(done).error());
    }
    // The Connection shares the reference with this Connecting, so either may be dropped first
    // without closing the connection.
    co_return Connection(connection_);
}

}  // namespace quorvane::net::quic
