// The streams of a connection and the operations tasks start on them.
#include <algorithm>

#include <fmt/format.h>

#include "common/runtime/errors.h"
#include "net/quic/connection_core.h"
#include "net/quic/endpoint_core.h"
#include "net/quic/errors.h"
#include "net/quic/library_errors.h"

namespace quorvane::net::quic {

// Null means the id is unknown or already forgotten. The pointer must not be used once
// maybe_forget has erased the entry.
ConnectionCore::Stream* ConnectionCore::find_stream(int64_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
}

// Registers a stream the peer opened and queues it by direction; a task already waiting in
// accept_stream may receive it before this returns.
ConnectionCore::Stream& ConnectionCore::remote_stream(int64_t id) {
    Stream& stream = add_stream(id, false);
    (stream.bidi ? incoming_bidi_ : incoming_uni_).push_back(id);
    serve_accepts();
    return stream;
}

ConnectionCore::Stream& ConnectionCore::add_stream(int64_t id, bool local) {
    Stream& stream = streams_[id];
    stream.id = id;
    stream.local = local;
    stream.bidi = ngtcp2_is_bidi_stream(id) != 0;
    if (!stream.bidi) {
        // One direction only: the other side counts as finished.
        if (local) {
            // With this set, a read of a local one-way stream ends at once instead of waiting for
            // data that cannot come.
            stream.fin_received = true;
        } else {
            // With these set, write refuses the stream and release_send does not try to add a FIN.
            stream.fin_requested = stream.fin_sent = true;
        }
    }
    widen_stream_window(stream);
    return stream;
}

// Adds up unread received bytes and outstanding sent bytes by walking the streams on each call.
uint64_t ConnectionCore::buffered_bytes() const {
    uint64_t total = 0;
    for (const auto& [id, stream] : streams_) {
        total += stream.received.size() + stream.sending.outstanding();
    }
    return total;
}

// The entry goes only when the transport has closed the stream and both handles are released. The
// reference may dangle afterwards, so callers do this last.
void ConnectionCore::maybe_forget(Stream& stream) {
    if (stream.transport_closed && !stream.send_handle && !stream.recv_handle) {
        streams_.erase(stream.id);
    }
}

// The queued flag keeps an id from entering send_queue_ twice. A stream without data is accepted
// if its FIN is still to go.
void ConnectionCore::queue_for_sending(Stream& stream) {
    if (stream.queued || stream.flow_blocked || stream.reset || stream.stopped_by_peer) {
        return;
    }
    if (!stream.sending.has_unsent() && !(stream.fin_requested && !stream.fin_sent)) {
        return;
    }
    stream.queued = true;
    send_queue_.push_back(stream.id);
}

// Returns flow control credit for bytes taken out of the receive buffer: reading 4,096 raises the
// stream limit and the connection limit by 4,096 each. The callers' flush then lets the new limits
// go out.
void ConnectionCore::consumed(Stream& stream, size_t bytes) {
    if (bytes == 0 || conn_ == nullptr || error_) {
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
}

// Tries to settle the waiting read with what the stream holds now. An exact read waits for its
// whole buffer, a chunk read takes whatever is there, and with no outcome the read stays in place
// for the next call.
void ConnectionCore::serve_read(Stream& stream) {
    if (auto* exact = std::get_if<ExactRead>(&stream.read)) {
        size_t got = 0;
        // The buffer belongs to the reader, so the copy is made only while its waiter is pending.
        exact->waiter.while_pending([&] {
            got = stream.received.read_into(exact->out.subspan(exact->filled));
            exact->filled += got;
        });
        consumed(stream, got);
        std::optional<Result<size_t>> outcome;
        if (!exact->waiter.pending()) {
            stream.read = std::monostate{};
            return;
        }
        // The order decides the result. A filled buffer wins over a later reset, and a reset
        // discards the count so far. A FIN yields a short count once the data is drained: 300
        // bytes of a 1,000 byte buffer return 300.
        if (exact->filled == exact->out.size()) {
            outcome = exact->filled;
        } else if (stream.reset_by_peer) {
            outcome = fail(stream_reset_error(*stream.reset_by_peer));
        } else if (stream.fin_received && stream.received.size() == 0) {
            outcome = exact->filled;
        } else if (stream.stopped) {
            outcome = fail(closed_stream_error());
        } else if (error_) {
            outcome = fail(*error_);
        }
        if (outcome) {
            exact->waiter.complete(std::move(*outcome));
            stream.read = std::monostate{};
        }
    } else if (auto* chunk = std::get_if<ChunkRead>(&stream.read)) {
        if (!chunk->waiter.pending()) {
            stream.read = std::monostate{};
            return;
        }
        // Buffered data comes before FIN and before a connection error, so a reader still gets
        // what had arrived. Only a reset by the peer withholds it.
        if (stream.received.size() > 0 && !stream.reset_by_peer) {
            size_t taken = 0;
            // The piece is taken inside the completion. If the lambda does not run, taken stays 0
            // and consumed ignores it.
            chunk->waiter.complete_with([&] {
                auto piece = stream.received.take(chunk->max);
                taken = piece.size();
                return ChunkResult(std::optional<std::vector<uint8_t>>(std::move(piece)));
            });
            consumed(stream, taken);
            stream.read = std::monostate{};
            return;
        }
        std::optional<ChunkResult> outcome;
        if (stream.reset_by_peer) {
            outcome = fail(stream_reset_error(*stream.reset_by_peer));
        } else if (stream.fin_received) {
            // An empty optional marks the end of the stream, distinct from a chunk.
            outcome = ChunkResult(std::nullopt);
        } else if (stream.stopped) {
            outcome = fail(closed_stream_error());
        } else if (error_) {
            outcome = fail(*error_);
        }
        if (outcome) {
            chunk->waiter.complete(std::move(*outcome));
            stream.read = std::monostate{};
        }
    }
}

// Moves the caller's bytes into the send buffer as the window allows. The write completes when the
// last byte is copied, not when the peer has acknowledged it; finish waits for that.
void ConnectionCore::serve_write(Stream& stream) {
    if (!stream.write) {
        return;
    }
    PendingWrite& write = *stream.write;
    if (!write.waiter.pending()) {
        stream.write.reset();
        return;
    }
    std::optional<Error> failure;
    if (stream.stopped_by_peer) {
        failure = stopped_error(stream.stop_code);
    } else if (error_) {
        failure = *error_;
    } else if (stream.reset || stream.transport_closed) {
        failure = closed_stream_error();
    }
    if (failure) {
        write.waiter.complete(fail(std::move(*failure)));
        stream.write.reset();
        return;
    }
    // The window is shared by all streams of the connection. With a window of 1,000 and 800
    // outstanding, a write of 500 copies 200 and keeps 300 waiting. The comparison prevents
    // unsigned wraparound when more than the window is outstanding.
    const uint64_t budget =
        transport_.send_window > send_outstanding_ ? transport_.send_window - send_outstanding_ : 0;
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(budget, write.bytes.size() - write.done));
    if (take > 0) {
        // If the writer has given up, its bytes may no longer be read, so the write is dropped
        // without counting anything.
        const bool copied = write.waiter.while_pending(
            [&] { stream.sending.append(write.bytes.subspan(write.done, take)); });
        if (!copied) {
            stream.write.reset();
            return;
        }
        write.done += take;
        send_outstanding_ += take;
        queue_for_sending(stream);
    }
    // An empty write copies nothing and completes here at once.
    if (write.done == write.bytes.size()) {
        write.waiter.complete(Status{});
        stream.write.reset();
    }
}

// Settles finish once the FIN is sent and no data is outstanding. A stream the transport has
// closed is judged before the connection error, so one that ended without a reset still reports
// success when the connection fails later.
void ConnectionCore::serve_finish(Stream& stream) {
    if (!stream.finish) {
        return;
    }
    std::optional<Status> outcome;
    if (stream.stopped_by_peer) {
        outcome = fail(stopped_error(stream.stop_code));
    } else if (stream.fin_sent && stream.sending.acked() >= stream.sending.end() &&
               stream.sending.outstanding() == 0) {
        outcome = Status{};
    } else if (stream.transport_closed) {
        outcome = stream.reset ? Status(fail(closed_stream_error())) : Status{};
    } else if (error_) {
        outcome = fail(*error_);
    }
    if (outcome) {
        stream.finish.complete(std::move(*outcome));
        stream.finish = {};
    }
}

// Offers window space freed by one stream to the writes waiting on the others.
void ConnectionCore::serve_writers() {
    for (auto& [id, stream] : streams_) {
        if (stream.write) {
            serve_write(stream);
        }
    }
}

// Pairs arrived streams with waiting tasks, oldest first, separately for each direction.
void ConnectionCore::serve_accepts() {
    auto serve = [this](std::deque<int64_t>& incoming,
                        std::deque<Waiter<Result<int64_t>>>& waiters) {
        while (!incoming.empty() && !waiters.empty()) {
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            const int64_t id = incoming.front();
            Stream* stream = find_stream(id);
            if (stream == nullptr) {
                incoming.pop_front();
                // The stream was forgotten before anyone accepted it. The waiter returns to the
                // front and keeps its turn.
                waiters.push_front(std::move(waiter));
                continue;
            }
            // The handles are marked before completion, as the task may use the stream right away.
            // If the waiter has given up, they are cleared and the id stays queued for the next
            // one.
            stream->recv_handle = true;
            stream->send_handle = stream->bidi;
            if (waiter.complete(Result<int64_t>(id))) {
                incoming.pop_front();
            } else {
                stream->recv_handle = stream->send_handle = false;
            }
        }
        if (error_) {
            // Streams that had already arrived were handed out above; only the waiters left over
            // fail. The exchange empties the queue before any completion runs.
            for (auto& waiter : std::exchange(waiters, {})) {
                waiter.complete(fail(*error_));
            }
        }
    };
    serve(incoming_bidi_, accept_bidi_);
    serve(incoming_uni_, accept_uni_);
}

void ConnectionCore::serve_opens() {
    auto serve = [this](bool bidi, std::deque<Waiter<Result<int64_t>>>& waiters) {
        while (!waiters.empty()) {
            if (error_) {
                waiters.front().complete(fail(*error_));
                waiters.pop_front();
                continue;
            }
            // Abandoned requests are dropped before a stream is opened, so they use up none of the
            // peer's stream limit.
            if (!waiters.front().pending()) {
                waiters.pop_front();
                continue;
            }
            int64_t id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
                // The peer's limit is reached, so the waiters keep their places. This leaves only
                // the lambda: the other direction is still served.
                return;
            }
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            if (rv != 0) {
                waiter.complete(
                    failf("поток QUIC не открыт: {}", os_error_text(library_error_code(rv))));
                continue;
            }
            Stream& stream = add_stream(id, true);
            stream.send_handle = true;
            stream.recv_handle = stream.bidi;
            // The waiter gave up after the check above, when the stream was already open. It is
            // shut down, and with no handles held it can be forgotten once the transport closes
            // it.
            if (!waiter.complete(Result<int64_t>(id))) {
                ngtcp2_conn_shutdown_stream(conn_, id, 0);
                stream.send_handle = stream.recv_handle = false;
            }
        }
    };
    serve(true, open_bidi_);
    serve(false, open_uni_);
}

void ConnectionCore::register_ids() {
    if (auto endpoint = endpoint_.lock()) {
        for (const auto& cid : cids_) {
            endpoint->register_cid(cid, shared_from_this());
        }
        // A client's first packets carry a destination id it picked itself, so that id must lead
        // to this connection as well.
        if (!client_initial_dcid_.empty()) {
            endpoint->register_cid(client_initial_dcid_, shared_from_this());
        }
    }
}

// Answers at once if the handshake is complete or the connection has failed; otherwise the waiter
// is parked.
void ConnectionCore::wait_established(Waiter<Status> waiter) {
    if (phase_ == Phase::Established) {
        waiter.complete(Status{});
    } else if (error_) {
        waiter.complete(fail(*error_));
    } else {
        park(established_, std::move(waiter), shared_from_this(), strand_);
    }
}

void ConnectionCore::open_stream(bool bidi, Waiter<Result<int64_t>> waiter) {
    // Parking before serving puts a new request behind older ones, even if a stream could be
    // opened immediately.
    park(bidi ? open_bidi_ : open_uni_, std::move(waiter), shared_from_this(), strand_);
    serve_opens();
    flush();
}

void ConnectionCore::accept_stream(bool bidi, Waiter<Result<int64_t>> waiter) {
    park(bidi ? accept_bidi_ : accept_uni_, std::move(waiter), shared_from_this(), strand_);
    serve_accepts();
}

// Why a new read of `stream` cannot start: the stream is gone, or another read
// of it is still waiting.
std::optional<Error> ConnectionCore::refuse_read(const Stream* stream) const {
    if (stream == nullptr) {
        return error_ ? *error_ : closed_stream_error();
    }
    const auto* exact = std::get_if<ExactRead>(&stream->read);
    const auto* chunk = std::get_if<ChunkRead>(&stream->read);
    // Only a pending read blocks a new one. A read whose waiter has given up is simply replaced.
    if ((exact != nullptr && exact->waiter.pending()) ||
        (chunk != nullptr && chunk->waiter.pending())) {
        return Error("the stream is already being read");
    }
    return std::nullopt;
}

// Only the span is kept, so the buffer behind out must stay valid until the waiter completes. The
// closing flush can carry the credit returned by the read.
void ConnectionCore::read_until_full(int64_t id, std::span<uint8_t> out,
                                     Waiter<Result<size_t>> waiter) {
    Stream* stream = find_stream(id);
    if (auto refused = refuse_read(stream)) {
        waiter.complete(fail(std::move(*refused)));
        return;
    }
    stream->read = ExactRead{std::move(waiter), out, 0};
    serve_read(*stream);
    flush();
}

void ConnectionCore::read_chunk(int64_t id, size_t max, Waiter<ChunkResult> waiter) {
    Stream* stream = find_stream(id);
    if (auto refused = refuse_read(stream)) {
        waiter.complete(fail(std::move(*refused)));
        return;
    }
    // A limit of 0 is raised to 1, as a chunk of no bytes would complete without moving the stream
    // forward.
    stream->read = ChunkRead{std::move(waiter), std::max<size_t>(max, 1)};
    serve_read(*stream);
    flush();
}

// The bytes are borrowed, not copied, until serve_write moves them, which may take several rounds
// if the window is full.
void ConnectionCore::write(int64_t id, std::span<const uint8_t> bytes, Waiter<Status> waiter) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    if (stream->write && stream->write->waiter.pending()) {
        waiter.complete(fail("в поток уже идёт запись"));
        return;
    }
    // After finish no more data is taken. If the peer stopped the stream or the connection failed,
    // the call goes on so that serve_write can report that more exact reason.
    if (stream->fin_requested && !stream->stopped_by_peer && !error_) {
        waiter.complete(fail(closed_stream_error()));
        return;
    }
    stream->write = PendingWrite{std::move(waiter), bytes, 0};
    serve_write(*stream);
    flush();
}

void ConnectionCore::finish(int64_t id, Waiter<Status> waiter) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    if (stream->reset) {
        waiter.complete(fail(closed_stream_error()));
        return;
    }
    // Must be set before queue_for_sending, which would otherwise turn away a stream with no
    // unsent data. serve_finish then settles at once if the outcome is already known.
    stream->fin_requested = true;
    stream->finish = std::move(waiter);
    queue_for_sending(*stream);
    serve_finish(*stream);
    flush();
}

void ConnectionCore::acknowledged(int64_t id, Waiter<Result<uint64_t>> waiter) {
    const Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    waiter.complete(stream->sending.acked());
}

void ConnectionCore::reset_stream(int64_t id, uint64_t code) {
    Stream* stream = find_stream(id);
    if (stream == nullptr || stream->reset || error_) {
        return;
    }
    stream->reset = true;
    // When the FIN and all data have gone and nothing is outstanding, there is nothing left to
    // abort, so the library is not asked to.
    if (!(stream->fin_sent && stream->sending.outstanding() == 0)) {
        ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    }
    // Subtracted before clear, which empties the buffer and with it the count. If 300 of 800
    // outstanding bytes were here, 500 remain, and serve_writers below gives the space to other
    // streams.
    send_outstanding_ -= stream->sending.outstanding();
    stream->sending.clear();
    serve_write(*stream);
    serve_finish(*stream);
    serve_writers();
    flush();
}

// Takes effect at the next choice in write_packets, where a larger number goes first.
void ConnectionCore::set_stream_priority(int64_t id, int priority) {
    if (Stream* stream = find_stream(id)) {
        stream->priority = priority;
    }
}

void ConnectionCore::stop_stream(int64_t id, uint64_t code) {
    Stream* stream = find_stream(id);
    if (stream == nullptr || stream->stopped || error_) {
        return;
    }
    stream->stopped = true;
    if (!stream->fin_received && !stream->reset_by_peer) {
        ngtcp2_conn_shutdown_stream_read(conn_, id, code);
    }
    // Unread bytes are dropped, but they still count against the connection's window, so that
    // credit is returned. The stream's own limit is not raised, since no more of its data is
    // wanted.
    if (const size_t dropped = stream->received.clear(); dropped > 0) {
        ngtcp2_conn_extend_max_offset(conn_, dropped);
    }
    serve_read(*stream);
    flush();
}

void ConnectionCore::release_send(int64_t id) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        return;
    }
    stream->send_handle = false;
    if (!stream->fin_requested && !stream->reset && !error_) {
        // A stream left behind ends cleanly.
        stream->fin_requested = true;
        queue_for_sending(*stream);
        flush();
    }
    // Comes last because it may erase the stream.
    maybe_forget(*stream);
}

void ConnectionCore::release_recv(int64_t id) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        return;
    }
    stream->recv_handle = false;
    // Data nobody will read is refused with code 0, unless the peer has already ended its side or
    // the stream was stopped before.
    if (!stream->fin_received && !stream->reset_by_peer && !stream->stopped && !error_) {
        stop_stream(id, 0);
    }
    maybe_forget(*stream);
}

}  // namespace quorvane::net::quic
