// The ngtcp2 callbacks of a connection: what the transport tells us while it
// reads packets and writes them.
#include <gnutls/crypto.h>

#include <cstdlib>

#include "common/random.h"
#include "net/quic/connection_core.h"
#include "net/quic/endpoint_core.h"
#include "net/quic/errors.h"

namespace quorvane::net::quic {

// The callback returns nothing, so a failing generator cannot be reported to ngtcp2. Ending the
// process keeps the transport from going on with bytes that were not filled.
void ConnectionCore::on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, dest, length) != 0) {
        std::abort();
    }
}

// Called when ngtcp2 wants a further id for the peer to address us by. Without the endpoint there
// is neither a reset secret nor a place to register the id, so the ngtcp2 call under way is made
// to fail.
int ConnectionCore::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                         size_t length, void* user_data) {
    auto& self = of(user_data);
    auto endpoint = self.endpoint_.lock();
    if (!endpoint) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The id is complete before the token is made, because the token is derived from it and the
    // endpoint's secret.
    cid->datalen = length;
    quorvane::random_bytes({cid->data, length});
    const auto secret = endpoint->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The id goes into our own list and to the endpoint together; on_remove_connection_id undoes
    // both.
    self.cids_.emplace_back(cid->data, cid->data + cid->datalen);
    endpoint->register_cid(self.cids_.back(), self.shared_from_this());
    return 0;
}

// The ids are stored as byte vectors, so the retired one is copied into the same form to be
// compared. If the endpoint is gone, only our list changes.
int ConnectionCore::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& self = of(user_data);
    const std::vector<uint8_t> bytes(cid->data, cid->data + cid->datalen);
    std::erase(self.cids_, bytes);
    if (auto endpoint = self.endpoint_.lock()) {
        endpoint->unregister_cid(bytes);
    }
    return 0;
}

int ConnectionCore::on_handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& self = of(user_data);
    self.alpn_ = selected_alpn(self.session_);
    self.peer_certificate_ = first_peer_certificate(self.session_);
    self.phase_ = Phase::Established;
    // Set after the ALPN and the certificate are stored, so a thread that reads the flag as true
    // also sees both.
    self.handshake_done_.store(true);
    // The list is emptied before its waiters run, so one that parks a new waiter does not disturb
    // the loop.
    for (auto& waiter : std::exchange(self.established_, {})) {
        waiter.complete(Status{});
    }
    if (self.server_) {
        if (auto endpoint = self.endpoint_.lock()) {
            endpoint->handshake_over(&self);
            endpoint->incoming_established(self.shared_from_this());
        }
    }
    return 0;
}

int ConnectionCore::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                                        const uint8_t* data, size_t length, void* user_data,
                                        void*) {
    auto& self = of(user_data);
    Stream* stream = self.find_stream(id);
    if (stream == nullptr) {
        // A local id that is not in the map is not made anew; only a stream of the peer can first
        // appear here.
        if (ngtcp2_conn_is_local_stream(self.conn_, id)) {
            return 0;
        }
        stream = &self.remote_stream(id);
    }
    // Nobody will read a stopped stream, so its bytes skip the buffer and count as consumed at
    // once.
    if (stream->stopped) {
        self.consumed(*stream, length);
        return 0;
    }
    stream->received.push({data, length});
    // The end is marked after the push and before serve_read, so a waiting read finds the last
    // bytes and the end together.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        stream->fin_received = true;
    }
    self.serve_read(*stream);
    return 0;
}

int ConnectionCore::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length,
                                         void* user_data, void*) {
    auto& self = of(user_data);
    Stream* stream = self.find_stream(id);
    if (stream == nullptr) {
        return 0;
    }
    // The total falls by what the buffer really let go, not by `length`: with 1000 bytes
    // outstanding before and 600 after, it drops by 400. That keeps it in step with the streams'
    // own counts.
    const uint64_t before = stream->sending.outstanding();
    stream->sending.acknowledge(offset, length);
    self.send_outstanding_ -= before - stream->sending.outstanding();
    self.serve_finish(*stream);
    self.serve_writers();
    return 0;
}

int ConnectionCore::on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
    auto& self = of(user_data);
    // A data or reset callback may have added the stream already; the lookup keeps it from being
    // added twice.
    if (self.find_stream(id) == nullptr) {
        self.remote_stream(id);
    }
    return 0;
}

int ConnectionCore::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code,
                                    void* user_data, void*) {
    auto& self = of(user_data);
    // Stream limits in QUIC are cumulative and ngtcp2 leaves raising them to us: at a limit of
    // 100, one closed peer stream lets the peer open a 101st. This comes before the lookup, so a
    // stream we no longer hold still gives its place back.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        if (ngtcp2_is_bidi_stream(id) != 0) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
    }
    Stream* stream = self.find_stream(id);
    if (stream == nullptr) {
        return 0;
    }
    // Our side ended with a code we did not send: the peer stopped it.
    const bool unfinished = !stream->fin_sent || stream->sending.outstanding() > 0;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && (stream->local || stream->bidi) &&
        unfinished && !stream->reset) {
        self.note_stopped_by_peer(*stream, code);
    }
    stream->transport_closed = true;
    // Subtracted before the buffer is cleared; afterwards the count would be gone and the
    // connection's total would stay too high.
    self.send_outstanding_ -= stream->sending.outstanding();
    stream->sending.clear();
    self.serve_finish(*stream);
    self.serve_write(*stream);
    self.serve_read(*stream);
    self.serve_writers();
    // Last, because the stream may leave the map here and the reference would then dangle.
    self.maybe_forget(*stream);
    return 0;
}

int ConnectionCore::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code,
                                    void* user_data, void*) {
    auto& self = of(user_data);
    Stream* stream = self.find_stream(id);
    if (stream == nullptr) {
        if (ngtcp2_conn_is_local_stream(self.conn_, id)) {
            return 0;
        }
        stream = &self.remote_stream(id);
    }
    // The code is stored before serve_read, so a parked read meets the reset. If 3000 unread bytes
    // are dropped, the connection's window moves on by 3000; the stream's own window needs
    // nothing, as no more data will come on it.
    stream->reset_by_peer = code;
    // The peer will not send the rest: its place in the connection's window is free.
    if (const size_t dropped = stream->received.clear(); dropped > 0) {
        ngtcp2_conn_extend_max_offset(self.conn_, dropped);
    }
    self.serve_read(*stream);
    return 0;
}

// The first stop wins: a later call does not replace its code, and a stream we reset ourselves is
// left alone. Writers are served last, when the discarded bytes no longer count in the
// connection's total.
void ConnectionCore::note_stopped_by_peer(Stream& stream, std::optional<uint64_t> code) {
    if (stream.stopped_by_peer || stream.reset) {
        return;
    }
    stream.stopped_by_peer = true;
    stream.stop_code = code;
    send_outstanding_ -= stream.sending.outstanding();
    stream.sending.clear();
    serve_write(stream);
    serve_finish(stream);
    serve_writers();
}

int ConnectionCore::on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* user_data) {
    of(user_data).serve_opens();
    return 0;
}

int ConnectionCore::on_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t, void* user_data) {
    of(user_data).serve_opens();
    return 0;
}

int ConnectionCore::on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data,
                                              void*) {
    auto& self = of(user_data);
    if (Stream* stream = self.find_stream(id)) {
        // Cleared before queueing, so the stream does not enter the queue still marked as blocked.
        stream->flow_blocked = false;
        self.queue_for_sending(*stream);
    }
    return 0;
}

int ConnectionCore::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                       void* user_data) {
    // Only a mark is left here; the connection is not ended from inside an ngtcp2 callback.
    of(user_data).stateless_reset_ = true;
    return 0;
}

}  // namespace quorvane::net::quic
