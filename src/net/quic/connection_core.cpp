#include "net/quic/connection_core.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <asio/bind_executor.hpp>

#include "common/peer_text.h"
#include "common/random.h"
#include "common/runtime/errors.h"
#include "net/quic/endpoint_core.h"

namespace quorvane_net::quic {
namespace {

constexpr size_t kMaxVectors = 16;
constexpr size_t kMaxBatchPackets = 64;
constexpr size_t kMaxReasonBytes = 1024;

// QUORVANE_QUIC_TRACE=1 in the environment writes ngtcp2's own log to stderr.
void trace(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

ngtcp2_duration to_ns(std::chrono::nanoseconds value) {
    return static_cast<ngtcp2_duration>(value.count());
}

Error closed_stream_error() {
    return Error("closed stream", ErrorKind::Closed);
}
Error reset_error(uint64_t code) {
    return Error(fmt::format("stream reset by peer: error {}", code), ErrorKind::Closed);
}
Error stopped_error(std::optional<uint64_t> code) {
    if (!code) {
        return Error("stopped by peer", ErrorKind::Closed);
    }
    return Error(fmt::format("stopped by peer: error {}", *code), ErrorKind::Closed);
}

// The text of a close that a peer sent.
Error peer_close_error(const ngtcp2_connection_close_error& close) {
    const std::string reason = quorvane::sanitize_peer_text(
        {reinterpret_cast<const char*>(close.reason), close.reasonlen});
    if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        if (reason.empty()) {
            return Error(fmt::format("closed by peer: {}", close.error_code), ErrorKind::Closed);
        }
        return Error(fmt::format("closed by peer: {} (code {})", reason, close.error_code),
                     ErrorKind::Closed);
    }
    if (reason.empty()) {
        return Error(fmt::format("aborted by peer: error {:#x}", close.error_code),
                     ErrorKind::Closed);
    }
    return Error(fmt::format("aborted by peer: error {:#x}: {}", close.error_code, reason),
                 ErrorKind::Closed);
}

// Cuts a close reason to what a packet carries, on a character boundary.
std::string_view cut_reason(std::string_view reason) {
    if (reason.size() <= kMaxReasonBytes) {
        return reason;
    }
    size_t end = kMaxReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) {
        --end;
    }
    return reason.substr(0, end);
}

bool is_bidi(int64_t id) {
    return (id & 0x2) == 0;
}

}  // namespace

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

ConnectionCore::ConnectionCore(const std::shared_ptr<EndpointCore>& endpoint, bool server,
                               const TransportConfig& transport, const SocketAddress& local,
                               const SocketAddress& remote)
    : endpoint_(endpoint),
      strand_(endpoint->strand()),
      server_(server),
      transport_(transport),
      local_(local),
      remote_(remote),
      timer_(endpoint->strand()) {}

ConnectionCore::~ConnectionCore() {
    if (conn_ != nullptr) {
        ngtcp2_conn_del(conn_);
    }
    if (session_ != nullptr) {
        gnutls_deinit(session_);
    }
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_client(
    const std::shared_ptr<EndpointCore>& endpoint, const ClientConfig& config,
    const SocketAddress& local, const SocketAddress& remote, std::string_view server_name) {
    std::shared_ptr<ConnectionCore> core(
        new ConnectionCore(endpoint, false, *config.transport, local, remote));
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    quorvane::random_bytes({dcid.data, kCidLength});
    quorvane::random_bytes({scid.data, kCidLength});
    QV_TRY(core->init(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, &config, nullptr, server_name));
    return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_server(
    const std::shared_ptr<EndpointCore>& endpoint, const ServerConfig& config,
    const SocketAddress& local, const SocketAddress& remote, const ngtcp2_pkt_hd& initial) {
    std::shared_ptr<ConnectionCore> core(
        new ConnectionCore(endpoint, true, *config.transport, local, remote));
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    quorvane::random_bytes({scid.data, kCidLength});
    QV_TRY(core->init(initial.scid, scid, initial.version, &initial, nullptr, &config, {}));
    core->client_initial_dcid_.assign(initial.dcid.data, initial.dcid.data + initial.dcid.datalen);
    return core;
}

Status ConnectionCore::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint32_t version,
                            const ngtcp2_pkt_hd* initial, const ClientConfig* client,
                            const ServerConfig* server, std::string_view server_name) {
    ngtcp2_path_storage_init(&path_, local_.data(), static_cast<ngtcp2_socklen>(local_.size()),
                             remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.initial_rtt = to_ns(transport_.initial_rtt);
    settings.max_window = transport_.receive_window;
    settings.max_stream_window = transport_.stream_receive_window;
    settings.handshake_timeout = to_ns(transport_.idle_timeout);
    static const bool tracing = std::getenv("QUORVANE_QUIC_TRACE") != nullptr;
    if (tracing) {
        settings.log_printf = trace;
    }

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = transport_.stream_receive_window;
    params.initial_max_stream_data_uni = transport_.stream_receive_window;
    params.initial_max_data = transport_.receive_window;
    params.initial_max_streams_bidi = transport_.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = transport_.max_concurrent_uni_streams;
    params.max_idle_timeout = to_ns(transport_.idle_timeout);
    params.grease_quic_bit = transport_.announce_grease_quic_bit_for_tests ? 1 : 0;

    const auto cb = callbacks(server_);
    int rv = 0;
    if (server_) {
        params.original_dcid = initial->dcid;
        params.stateless_reset_token_present = 1;
        const auto secret = endpoint_.lock()->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(
                params.stateless_reset_token, secret.data(), secret.size(), &scid) != 0) {
            return fail("stateless reset token");
        }
        rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings,
                                    &params, nullptr, this);
    } else {
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings,
                                    &params, nullptr, this);
    }
    if (rv != 0) {
        conn_ = nullptr;
        return failf("QUIC: {}", ngtcp2_strerror(rv));
    }
    server_name_ = server_name;
    conn_ref_.get_conn = &ConnectionCore::get_conn;
    conn_ref_.user_data = this;
    session_ = server_ ? QV_TRY(make_server_session(*server->crypto, &conn_ref_))
                       : QV_TRY(make_client_session(*client->crypto, &conn_ref_, server_name_));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (transport_.keep_alive) {
        ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(*transport_.keep_alive));
    }
    cids_.emplace_back(scid.data, scid.data + scid.datalen);
    return {};
}

ngtcp2_conn* ConnectionCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn_;
}

ngtcp2_callbacks ConnectionCore::callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = &ConnectionCore::on_rand;
    cb.get_new_connection_id = &ConnectionCore::on_new_connection_id;
    cb.remove_connection_id = &ConnectionCore::on_remove_connection_id;
    cb.handshake_completed = &ConnectionCore::on_handshake_completed;
    cb.recv_stream_data = &ConnectionCore::on_recv_stream_data;
    cb.acked_stream_data_offset = &ConnectionCore::on_acked_stream_data;
    cb.stream_open = &ConnectionCore::on_stream_open;
    cb.stream_close = &ConnectionCore::on_stream_close;
    cb.stream_reset = &ConnectionCore::on_stream_reset;
    cb.extend_max_local_streams_bidi = &ConnectionCore::on_extend_max_local_streams_bidi;
    cb.extend_max_local_streams_uni = &ConnectionCore::on_extend_max_local_streams_uni;
    cb.extend_max_stream_data = &ConnectionCore::on_extend_max_stream_data;
    cb.recv_stateless_reset = &ConnectionCore::on_stateless_reset;
    return cb;
}

// ---- ngtcp2 callbacks -------------------------------------------------------

void ConnectionCore::on_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, dest, length) != 0) {
        std::abort();
    }
}

int ConnectionCore::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token,
                                         size_t length, void* user_data) {
    auto& self = of(user_data);
    auto endpoint = self.endpoint_.lock();
    if (!endpoint) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = length;
    quorvane::random_bytes({cid->data, length});
    const auto secret = endpoint->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self.cids_.emplace_back(cid->data, cid->data + cid->datalen);
    endpoint->register_cid(self.cids_.back(), self.shared_from_this());
    return 0;
}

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
    self.handshake_done_.store(true);
    for (auto& waiter : std::exchange(self.established_, {})) {
        waiter.complete(Status{});
    }
    if (self.server_) {
        if (auto endpoint = self.endpoint_.lock()) {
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
        if (ngtcp2_conn_is_local_stream(self.conn_, id)) {
            return 0;
        }
        stream = &self.remote_stream(id);
    }
    if (stream->stopped) {
        self.consumed(*stream, length);
        return 0;
    }
    stream->received.push({data, length});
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
    const uint64_t before = stream->sending.outstanding();
    stream->sending.acknowledge(offset, length);
    self.send_outstanding_ -= before - stream->sending.outstanding();
    self.serve_finish(*stream);
    self.serve_writers();
    return 0;
}

int ConnectionCore::on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
    auto& self = of(user_data);
    if (self.find_stream(id) == nullptr) {
        self.remote_stream(id);
    }
    return 0;
}

int ConnectionCore::on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code,
                                    void* user_data, void*) {
    auto& self = of(user_data);
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        if (is_bidi(id)) {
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
    self.send_outstanding_ -= stream->sending.outstanding();
    stream->sending.clear();
    self.serve_finish(*stream);
    self.serve_write(*stream);
    self.serve_read(*stream);
    self.serve_writers();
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
    stream->reset_by_peer = code;
    // The peer will not send the rest: its place in the connection's window is free.
    if (const size_t dropped = stream->received.clear(); dropped > 0) {
        ngtcp2_conn_extend_max_offset(self.conn_, dropped);
    }
    self.serve_read(*stream);
    return 0;
}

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
        stream->flow_blocked = false;
        self.queue_for_sending(*stream);
    }
    return 0;
}

int ConnectionCore::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                       void* user_data) {
    of(user_data).stateless_reset_ = true;
    return 0;
}

// ---- streams ----------------------------------------------------------------

ConnectionCore::Stream* ConnectionCore::find_stream(int64_t id) {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
}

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
    stream.bidi = is_bidi(id);
    if (!stream.bidi) {
        // One direction only: the other side counts as finished.
        if (local) {
            stream.fin_received = true;
        } else {
            stream.fin_requested = stream.fin_sent = true;
        }
    }
    return stream;
}

void ConnectionCore::maybe_forget(Stream& stream) {
    if (stream.transport_closed && !stream.send_handle && !stream.recv_handle) {
        streams_.erase(stream.id);
    }
}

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

void ConnectionCore::consumed(Stream& stream, size_t bytes) {
    if (bytes == 0 || conn_ == nullptr || error_) {
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void ConnectionCore::serve_read(Stream& stream) {
    if (auto* exact = std::get_if<ExactRead>(&stream.read)) {
        size_t got = 0;
        exact->waiter.while_pending([&] {
            got = stream.received.read_into(exact->out.subspan(exact->filled));
            exact->filled += got;
        });
        consumed(stream, got);
        std::optional<Status> outcome;
        if (!exact->waiter.pending()) {
            stream.read = std::monostate{};
            return;
        }
        if (exact->filled == exact->out.size()) {
            outcome = Status{};
        } else if (stream.reset_by_peer) {
            outcome = fail(reset_error(*stream.reset_by_peer));
        } else if (stream.fin_received && stream.received.size() == 0) {
            outcome = fail(quorvane::early_eof());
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
        if (stream.received.size() > 0 && !stream.reset_by_peer) {
            size_t taken = 0;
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
            outcome = fail(reset_error(*stream.reset_by_peer));
        } else if (stream.fin_received) {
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
    const uint64_t budget =
        transport_.send_window > send_outstanding_ ? transport_.send_window - send_outstanding_ : 0;
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(budget, write.bytes.size() - write.done));
    if (take > 0) {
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
    if (write.done == write.bytes.size()) {
        write.waiter.complete(Status{});
        stream.write.reset();
    }
}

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

void ConnectionCore::serve_writers() {
    for (auto& [id, stream] : streams_) {
        if (stream.write) {
            serve_write(stream);
        }
    }
}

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
                waiters.push_front(std::move(waiter));
                continue;
            }
            stream->recv_handle = true;
            stream->send_handle = stream->bidi;
            if (waiter.complete(Result<int64_t>(id))) {
                incoming.pop_front();
            } else {
                stream->recv_handle = stream->send_handle = false;
            }
        }
        if (error_) {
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
            if (!waiters.front().pending()) {
                waiters.pop_front();
                continue;
            }
            int64_t id = -1;
            const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
            if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
                return;
            }
            auto waiter = std::move(waiters.front());
            waiters.pop_front();
            if (rv != 0) {
                waiter.complete(failf("QUIC: {}", ngtcp2_strerror(rv)));
                continue;
            }
            Stream& stream = add_stream(id, true);
            stream.send_handle = true;
            stream.recv_handle = stream.bidi;
            if (!waiter.complete(Result<int64_t>(id))) {
                ngtcp2_conn_shutdown_stream(conn_, id, 0);
                stream.send_handle = stream.recv_handle = false;
            }
        }
    };
    serve(true, open_bidi_);
    serve(false, open_uni_);
}

// ---- user operations --------------------------------------------------------

void ConnectionCore::register_ids() {
    if (auto endpoint = endpoint_.lock()) {
        for (const auto& cid : cids_) {
            endpoint->register_cid(cid, shared_from_this());
        }
        if (!client_initial_dcid_.empty()) {
            endpoint->register_cid(client_initial_dcid_, shared_from_this());
        }
    }
}

void ConnectionCore::wait_established(Waiter<Status> waiter) {
    if (phase_ == Phase::Established) {
        waiter.complete(Status{});
    } else if (error_) {
        waiter.complete(fail(*error_));
    } else {
        established_.push_back(std::move(waiter));
    }
}

void ConnectionCore::open_stream(bool bidi, Waiter<Result<int64_t>> waiter) {
    (bidi ? open_bidi_ : open_uni_).push_back(std::move(waiter));
    serve_opens();
    flush();
}

void ConnectionCore::accept_stream(bool bidi, Waiter<Result<int64_t>> waiter) {
    (bidi ? accept_bidi_ : accept_uni_).push_back(std::move(waiter));
    serve_accepts();
}

void ConnectionCore::read_exact(int64_t id, std::span<uint8_t> out, Waiter<Status> waiter) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    if (auto* busy = std::get_if<ExactRead>(&stream->read); busy && busy->waiter.pending()) {
        waiter.complete(fail("the stream is already being read"));
        return;
    }
    if (auto* busy = std::get_if<ChunkRead>(&stream->read); busy && busy->waiter.pending()) {
        waiter.complete(fail("the stream is already being read"));
        return;
    }
    stream->read = ExactRead{std::move(waiter), out, 0};
    serve_read(*stream);
    flush();
}

void ConnectionCore::read_chunk(int64_t id, size_t max, Waiter<ChunkResult> waiter) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    if (auto* busy = std::get_if<ExactRead>(&stream->read); busy && busy->waiter.pending()) {
        waiter.complete(fail("the stream is already being read"));
        return;
    }
    if (auto* busy = std::get_if<ChunkRead>(&stream->read); busy && busy->waiter.pending()) {
        waiter.complete(fail("the stream is already being read"));
        return;
    }
    stream->read = ChunkRead{std::move(waiter), std::max<size_t>(max, 1)};
    serve_read(*stream);
    flush();
}

void ConnectionCore::write(int64_t id, std::span<const uint8_t> bytes, Waiter<Status> waiter) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        waiter.complete(fail(error_ ? *error_ : closed_stream_error()));
        return;
    }
    if (stream->write && stream->write->waiter.pending()) {
        waiter.complete(fail("the stream is already being written"));
        return;
    }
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
    stream->fin_requested = true;
    stream->finish = std::move(waiter);
    queue_for_sending(*stream);
    serve_finish(*stream);
    flush();
}

void ConnectionCore::reset_stream(int64_t id, uint64_t code) {
    Stream* stream = find_stream(id);
    if (stream == nullptr || stream->reset || error_) {
        return;
    }
    stream->reset = true;
    if (!(stream->fin_sent && stream->sending.outstanding() == 0)) {
        ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    }
    send_outstanding_ -= stream->sending.outstanding();
    stream->sending.clear();
    serve_write(*stream);
    serve_finish(*stream);
    serve_writers();
    flush();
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
    maybe_forget(*stream);
}

void ConnectionCore::release_recv(int64_t id) {
    Stream* stream = find_stream(id);
    if (stream == nullptr) {
        return;
    }
    stream->recv_handle = false;
    if (!stream->fin_received && !stream->reset_by_peer && !stream->stopped && !error_) {
        stop_stream(id, 0);
    }
    maybe_forget(*stream);
}

void ConnectionCore::close(uint64_t code, std::string_view reason) {
    if (error_ || phase_ == Phase::Closed) {
        return;
    }
    reason = cut_reason(reason);
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    send_close(close);
    terminate(Error("closed", ErrorKind::Closed), Phase::Closing);
}

void ConnectionCore::wait_closed(Waiter<Result<Error>> waiter) {
    if (error_ && phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        waiter.complete(Result<Error>(*error_));
    } else {
        closed_.push_back(std::move(waiter));
    }
}

void ConnectionCore::abandon(const Error& error) {
    if (phase_ == Phase::Handshaking || phase_ == Phase::Established) {
        terminate(error, Phase::Closed);
    } else if (phase_ != Phase::Closed) {
        finish_closing();
    }
}

Result<std::vector<uint8_t>> ConnectionCore::export_keying_material(
    std::string_view label, size_t length, std::span<const uint8_t> context) const {
    std::lock_guard lock(tls_mutex_);
    if (session_ == nullptr || !handshake_done_.load()) {
        return fail("нет ключей TLS для экспорта");
    }
    std::vector<uint8_t> out(length);
    const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), length,
                                      reinterpret_cast<char*>(out.data()));
    if (rv != 0) {
        return failf("экспорт ключей TLS: {}", gnutls_strerror(rv));
    }
    return out;
}

std::optional<std::string> ConnectionCore::peer_close_reason() const {
    std::lock_guard lock(info_mutex_);
    return peer_close_reason_;
}

// ---- packets ----------------------------------------------------------------

void ConnectionCore::read_packet(const SocketAddress& remote, std::span<const uint8_t> packet) {
    if (phase_ == Phase::Closing) {
        // Whatever the peer sends now gets our close again.
        if (!close_packet_.empty()) {
            if (auto endpoint = endpoint_.lock()) {
                (void)endpoint->send(
                    Transmit{remote_, 0, close_packet_, std::nullopt, std::nullopt});
            }
        }
        return;
    }
    if (phase_ == Phase::Draining || phase_ == Phase::Closed) {
        return;
    }
    ngtcp2_path path{};
    RawAddress local = to_raw(local_);
    RawAddress source = to_raw(remote);
    path.local.addr = local.data();
    path.local.addrlen = local.length;
    path.remote.addr = source.data();
    path.remote.addrlen = source.length;
    ngtcp2_pkt_info info{};
    int rv = 0;
    {
        std::lock_guard lock(tls_mutex_);
        rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now_ts());
    }
    if (rv == 0) {
        update_rtt();
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error close;
        ngtcp2_conn_get_connection_close_error(conn_, &close);
        Error error =
            stateless_reset_ ? Error("reset by peer", ErrorKind::Closed) : peer_close_error(close);
        if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
            close.error_code != 0) {
            std::lock_guard lock(info_mutex_);
            peer_close_reason_ = quorvane::sanitize_peer_text(
                {reinterpret_cast<const char*>(close.reason), close.reasonlen});
        }
        terminate(std::move(error), Phase::Draining);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        terminate(Error("connection dropped", ErrorKind::Closed), Phase::Closed);
        return;
    }
    fail_with(rv);
}

void ConnectionCore::fail_with(int liberr) {
    ngtcp2_connection_close_error close;
    Error error;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
        error = Error(fmt::format("the cryptographic handshake failed: error {}", alert),
                      ErrorKind::Closed);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, liberr, nullptr, 0);
        error = Error(fmt::format("QUIC: {}", ngtcp2_strerror(liberr)), ErrorKind::Closed);
    }
    send_close(close);
    terminate(std::move(error), Phase::Closing);
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& close) {
    auto endpoint = endpoint_.lock();
    if (!endpoint || conn_ == nullptr) {
        return;
    }
    std::vector<uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE + 256);
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = 0;
    {
        std::lock_guard lock(tls_mutex_);
        written = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, packet.data(),
                                                     packet.size(), &close, now_ts());
    }
    closing_until_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    if (written <= 0) {
        return;
    }
    packet.resize(static_cast<size_t>(written));
    close_packet_ = std::move(packet);
    (void)endpoint->send(Transmit{remote_, 0, close_packet_, std::nullopt, std::nullopt});
}

void ConnectionCore::terminate(Error error, Phase phase) {
    if (error_ && phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        return;
    }
    if (!error_) {
        error_ = std::move(error);
    }
    phase_ = phase;
    if (phase == Phase::Draining) {
        closing_until_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    }
    for (auto& waiter : std::exchange(established_, {})) {
        waiter.complete(fail(*error_));
    }
    serve_accepts();
    serve_opens();
    for (auto& [id, stream] : streams_) {
        serve_read(stream);
        serve_write(stream);
        serve_finish(stream);
        stream.queued = false;
    }
    send_queue_.clear();
    for (auto& waiter : std::exchange(closed_, {})) {
        waiter.complete(Result<Error>(*error_));
    }
    if (phase == Phase::Closed) {
        finish_closing();
    } else {
        arm_timer();
    }
}

void ConnectionCore::finish_closing() {
    phase_ = Phase::Closed;
    timer_.cancel();
    if (auto endpoint = endpoint_.lock()) {
        endpoint->forget(this);
    }
}

void ConnectionCore::update_rtt() {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    rtt_us_.store(static_cast<int64_t>(stat.smoothed_rtt / 1000), std::memory_order_relaxed);
}

void ConnectionCore::flush() {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        return;
    }
    if (waiting_writable_) {
        return;
    }
    write_packets();
}

void ConnectionCore::write_packets() {
    auto endpoint = endpoint_.lock();
    if (!endpoint) {
        return;
    }
    std::unique_lock lock(tls_mutex_);
    const ngtcp2_tstamp ts = now_ts();
    const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const size_t path_max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    const size_t max_packets =
        std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, kMaxBatchPackets);
    packet_buffer_.resize(std::max(path_max_payload, max_payload) * max_packets);

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_path_storage batch_path;
    ngtcp2_path_storage_zero(&batch_path);
    ngtcp2_pkt_info info{};
    size_t used = 0;
    size_t packets = 0;
    size_t segment = 0;
    size_t tried_in_packet = 0;
    bool blocked = false;

    auto send_out = [&](size_t bytes) {
        if (bytes == 0) {
            return true;
        }
        lock.unlock();
        const bool sent = send_batch({packet_buffer_.data(), bytes}, segment, batch_path.path);
        lock.lock();
        return sent;
    };

    for (;;) {
        Stream* stream = nullptr;
        while (!send_queue_.empty() && tried_in_packet < send_queue_.size()) {
            Stream* candidate = find_stream(send_queue_.front());
            if (candidate != nullptr && candidate->queued && !candidate->flow_blocked &&
                !candidate->reset && !candidate->stopped_by_peer &&
                (candidate->sending.has_unsent() ||
                 (candidate->fin_requested && !candidate->fin_sent))) {
                stream = candidate;
                break;
            }
            if (candidate != nullptr) {
                candidate->queued = false;
            }
            send_queue_.pop_front();
        }
        std::array<ngtcp2_vec, kMaxVectors> vectors;
        size_t vector_count = 0;
        size_t offered = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t stream_id = -1;
        bool offers_fin = false;
        if (stream != nullptr) {
            stream_id = stream->id;
            vector_count = stream->sending.unsent(vectors, offered);
            offers_fin = stream->fin_requested && !stream->fin_sent &&
                         offered == stream->sending.end() - stream->sending.sent();
            if (offers_fin) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        const size_t room = packets == 0 ? path_max_payload : segment;
        ngtcp2_ssize stream_bytes = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
            conn_, &path.path, &info, packet_buffer_.data() + used, room, &stream_bytes, flags,
            stream_id, vectors.data(), vector_count, ts);

        auto account = [&] {
            if (stream == nullptr || stream_bytes < 0) {
                return;
            }
            stream->sending.mark_sent(static_cast<size_t>(stream_bytes));
            if (offers_fin && static_cast<size_t>(stream_bytes) == offered) {
                stream->fin_sent = true;
            }
            send_queue_.pop_front();
            stream->queued = false;
            if (stream->sending.has_unsent() || (stream->fin_requested && !stream->fin_sent)) {
                stream->queued = true;
                send_queue_.push_back(stream->id);
            }
        };

        if (written < 0) {
            switch (written) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    if (stream != nullptr) {
                        stream->flow_blocked = written == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                        stream->queued = false;
                        send_queue_.pop_front();
                        if (written == NGTCP2_ERR_STREAM_SHUT_WR) {
                            // We neither finished nor reset it: the peer stopped it.
                            note_stopped_by_peer(*stream, std::nullopt);
                        }
                    }
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    if (stream_bytes <= 0) {
                        ++tried_in_packet;
                    }
                    account();
                    continue;
                default:
                    lock.unlock();
                    fail_with(static_cast<int>(written));
                    return;
            }
        }
        account();
        tried_in_packet = 0;
        if (written == 0) {
            break;
        }
        const size_t size = static_cast<size_t>(written);
        if (packets == 0) {
            ngtcp2_path_copy(&batch_path.path, &path.path);
            segment = size;
        } else if (!ngtcp2_path_eq(&batch_path.path, &path.path)) {
            // Another path: what was gathered goes first.
            if (!send_out(used)) {
                blocked = true;
                break;
            }
            std::memmove(packet_buffer_.data(), packet_buffer_.data() + used, size);
            used = 0;
            packets = 0;
            ngtcp2_path_copy(&batch_path.path, &path.path);
            segment = size;
        }
        used += size;
        ++packets;
        if (packets >= max_packets || size < segment || size > max_payload) {
            const bool full = packets >= max_packets;
            if (!send_out(used)) {
                blocked = true;
                break;
            }
            used = 0;
            packets = 0;
            if (full) {
                break;
            }
        }
    }
    if (!blocked && !send_out(used)) {
        blocked = true;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    lock.unlock();
    update_rtt();
    arm_timer();
}

bool ConnectionCore::send_batch(std::span<const uint8_t> bytes, size_t segment,
                                const ngtcp2_path& path) {
    auto endpoint = endpoint_.lock();
    if (!endpoint) {
        return false;
    }
    const SocketAddress destination =
        path.remote.addrlen > 0 ? from_raw(path.remote.addr, path.remote.addrlen) : remote_;
    Transmit transmit{destination, 0, bytes, std::nullopt, std::nullopt};
    if (segment < bytes.size()) {
        transmit.segment_size = segment;
    }
    const auto error = endpoint->send(transmit);
    if (error != asio::error::would_block) {
        // Other send errors count as loss; the transport sends again.
        return true;
    }
    // The socket is full: the packets wait for it, and so does the connection.
    waiting_writable_ = true;
    auto pending = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    endpoint->socket()->async_wait_writable(asio::bind_executor(
        strand_, [self = weak_from_this(), pending, transmit](std::error_code) mutable {
            auto core = self.lock();
            if (!core) {
                return;
            }
            transmit.contents = *pending;
            auto owner = core->endpoint_.lock();
            if (owner && owner->send(transmit) == asio::error::would_block) {
                owner->socket()->async_wait_writable(asio::bind_executor(
                    core->strand_, [self = core->weak_from_this()](std::error_code) {
                        if (auto again = self.lock()) {
                            again->waiting_writable_ = false;
                            again->flush();
                        }
                    }));
                return;
            }
            core->waiting_writable_ = false;
            core->flush();
        }));
    return false;
}

void ConnectionCore::arm_timer() {
    ngtcp2_tstamp expiry = UINT64_MAX;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        expiry = closing_until_;
    } else if (phase_ != Phase::Closed) {
        expiry = ngtcp2_conn_get_expiry(conn_);
    }
    if (expiry == UINT64_MAX || (timer_armed_ && timer_deadline_ <= expiry)) {
        return;
    }
    timer_armed_ = true;
    timer_deadline_ = expiry;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([self = weak_from_this(), expiry](std::error_code error) {
        auto core = self.lock();
        if (!core || error || core->timer_deadline_ != expiry) {
            return;
        }
        core->timer_armed_ = false;
        core->on_timer();
    });
}

void ConnectionCore::on_timer() {
    if (phase_ == Phase::Closed) {
        return;
    }
    const ngtcp2_tstamp now = now_ts();
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        if (now >= closing_until_) {
            finish_closing();
        } else {
            arm_timer();
        }
        return;
    }
    int rv = 0;
    {
        std::lock_guard lock(tls_mutex_);
        rv = ngtcp2_conn_handle_expiry(conn_, now);
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate(Error("timed out", ErrorKind::Closed), Phase::Closed);
        return;
    }
    if (rv != 0) {
        fail_with(rv);
        return;
    }
    flush();
}

}  // namespace quorvane_net::quic
