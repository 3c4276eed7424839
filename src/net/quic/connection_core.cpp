/*
 * Builds a client or server connection on ngtcp2 and GnuTLS and brings it to its end. The two
 * factories make the object and hand it to init, which creates the ngtcp2 connection first and
 * then the TLS session that refers to it; from then on ngtcp2 calls back with the object as user
 * data. To end it, close, refuse and fail_with first write a close packet, which also fixes how
 * long the closing lasts, and then call terminate, which answers the waiting tasks. The error
 * recorded first is the one they get. TLS use is guarded by a mutex, because keys may be exported
 * from other threads.
 */
#include "net/quic/connection_core.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/peer_text.h"
#include "common/random.h"
#include "net/quic/endpoint_core.h"
#include "net/quic/errors.h"
#include "net/quic/library_errors.h"
#include "net/tls_errors.h"

namespace quorvane::net::quic {
namespace {

constexpr size_t kMaxReasonBytes = 1024;
// The least silence after which a handshake counts as abandoned by its client.
constexpr ngtcp2_duration kHandshakeSilence = NGTCP2_SECONDS;

// ngtcp2 counts time in unsigned nanoseconds, so 30 s becomes 30000000000 and a negative value
// would wrap to a huge one. Coarser durations convert implicitly at the call.
ngtcp2_duration to_ns(std::chrono::nanoseconds value) {
    return static_cast<ngtcp2_duration>(value.count());
}

// Cuts a close reason to what a packet carries, on a character boundary.
std::string_view cut_reason(std::string_view reason) {
    if (reason.size() <= kMaxReasonBytes) {
        return reason;
    }
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a two-byte character starts at
    // index 1023, index 1024 holds its second byte, so the end steps back to 1023 and the whole
    // character is left out. Reading at the limit is in range because the text is longer than it.
    size_t end = kMaxReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) {
        --end;
    }
    return reason.substr(0, end);
}

}  // namespace

// Times are compared and subtracted, so those given to one connection must all come from the same
// clock.
ngtcp2_tstamp quic_timestamp(const quorvane::TimerClock& clock) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch())
            .count());
}

ngtcp2_tstamp ConnectionCore::now_ts() const {
    return quic_timestamp(clock_);
}

// The endpoint is held weakly, so a connection does not keep it alive. timer_ is made from clock_,
// which therefore has to stay declared before it in the class.
ConnectionCore::ConnectionCore(const std::shared_ptr<EndpointCore>& endpoint, bool server,
                               const TransportConfig& transport, const SocketAddress& local,
                               const SocketAddress& remote)
    : endpoint_(endpoint),
      strand_(endpoint->strand()),
      server_(server),
      transport_(transport),
      local_(local),
      remote_(remote),
      clock_(endpoint->clock()),
      timer_(clock_.make_timer(endpoint->strand())) {}

// The ngtcp2 connection goes first, since it holds the session's handle. Either pointer is still
// null when init failed before making it.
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
    // A client does not know the server's id yet, so it starts with a random one, which the
    // server's own choice later replaces. The other id is the one the server will address us by.
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    quorvane::random_bytes({dcid.data, kCidLength});
    quorvane::random_bytes({scid.data, kCidLength});
    // On failure the only reference goes away with the return, and the destructor frees whatever
    // init had made.
    QV_TRY(core->init(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, nullptr, &config, nullptr,
                      server_name));
    return core;
}

Result<std::shared_ptr<ConnectionCore>> ConnectionCore::create_server(
    const std::shared_ptr<EndpointCore>& endpoint, const ServerConfig& config,
    const SocketAddress& local, const SocketAddress& remote, const ngtcp2_pkt_hd& initial,
    const ngtcp2_cid* original_dcid) {
    std::shared_ptr<ConnectionCore> core(
        new ConnectionCore(endpoint, true, *config.transport, local, remote));
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    quorvane::random_bytes({scid.data, kCidLength});
    // The source id of the client's Initial is where we send to, so it becomes our destination id.
    QV_TRY(core->init(initial.scid, scid, initial.version, &initial, original_dcid, nullptr,
                      &config, {}));
    // The client goes on sending to this id until it learns ours, so it is remembered beside those
    // in cids_.
    core->client_initial_dcid_.assign(initial.dcid.data, initial.dcid.data + initial.dcid.datalen);
    return core;
}

Status ConnectionCore::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint32_t version,
                            const ngtcp2_pkt_hd* initial, const ngtcp2_cid* original_dcid,
                            const ClientConfig* client, const ServerConfig* server,
                            std::string_view server_name) {
    // Silence is measured from creation; left at zero, a new connection would look silent for as
    // long as the clock has run.
    last_heard_ = now_ts();
    ngtcp2_path_storage_init(&path_, local_.data(), static_cast<ngtcp2_socklen>(local_.size()),
                             remote_.data(), static_cast<ngtcp2_socklen>(remote_.size()), nullptr);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.initial_rtt = to_ns(transport_.initial_rtt);
    // These are the ceilings for ngtcp2's own window growth. They equal the windows announced
    // below, so the windows do not grow past the configured size.
    settings.max_window = transport_.receive_window;
    settings.max_stream_window = transport_.stream_receive_window;
    // A handshake gets as long to complete as an established connection may stay idle.
    settings.handshake_timeout = to_ns(transport_.idle_timeout);

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = transport_.stream_receive_window;
    params.initial_max_stream_data_uni = transport_.stream_receive_window;
    params.initial_max_data = transport_.receive_window;
    params.initial_max_streams_bidi = transport_.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = transport_.max_concurrent_uni_streams;
    params.max_idle_timeout = to_ns(transport_.idle_timeout);
    announced_stream_window_ = transport_.stream_receive_window;
    announced_receive_window_ = transport_.receive_window;
    if (server_ &&
        (server->limits.untrusted_stream_window || server->limits.untrusted_receive_window)) {
        // Small windows until the application trusts the peer; they do not
        // grow by themselves meanwhile, however fast the peer's data is read.
        trusted_ = false;
        // A limit can only lower a window: with a transport window of 1000000, a limit of 65536
        // gives 65536 and one of 2000000 leaves 1000000. A limit that is not set keeps the
        // transport's value.
        announced_stream_window_ =
            std::min(announced_stream_window_,
                     server->limits.untrusted_stream_window.value_or(announced_stream_window_));
        announced_receive_window_ =
            std::min(announced_receive_window_,
                     server->limits.untrusted_receive_window.value_or(announced_receive_window_));
        settings.max_stream_window = announced_stream_window_;
        settings.max_window = announced_receive_window_;
        params.initial_max_stream_data_bidi_local = announced_stream_window_;
        params.initial_max_stream_data_bidi_remote = announced_stream_window_;
        params.initial_max_stream_data_uni = announced_stream_window_;
        params.initial_max_data = announced_receive_window_;
    }

    const auto cb = callbacks(server_);
    int rv = 0;
    if (server_) {
        if (original_dcid != nullptr) {
            // The client answered our Retry: its address is proven.
            params.original_dcid = *original_dcid;
            // The client compares these ids with those it saw and gives up on a mismatch. After a
            // Retry its Initial is addressed to the id the Retry carried, so that one goes here,
            // while the id of its very first Initial has to come from the caller.
            params.retry_scid = initial->dcid;
            params.retry_scid_present = 1;
            settings.token = initial->token;
        } else {
            params.original_dcid = initial->dcid;
        }
        // Only a server may send a reset token among its parameters. It covers the first id; later
        // ids get theirs in on_new_connection_id from the same secret.
        params.stateless_reset_token_present = 1;
        const auto secret = endpoint_.lock()->reset_secret();
        if (ngtcp2_crypto_generate_stateless_reset_token(
                params.stateless_reset_token, secret.data(), secret.size(), &scid) != 0) {
            return fail("ключ сброса соединения QUIC не создан");
        }
        // The raw `this` comes back as user data in each callback. It stays valid because the
        // destructor deletes conn_ and the object can be neither copied nor moved.
        rv = ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings,
                                    &params, nullptr, this);
    } else {
        rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, version, &cb, &settings,
                                    &params, nullptr, this);
    }
    if (rv != 0) {
        // Nulled so that the destructor does not delete a connection that was not made.
        conn_ = nullptr;
        return failf("соединение QUIC не создано: {}", os_error_text(library_error_code(rv)));
    }
    server_name_ = server_name;
    // Filled before the session is made, because the session is given its address. It is a member
    // for that reason: the address must hold as long as the session does.
    conn_ref_.get_conn = &ConnectionCore::get_conn;
    conn_ref_.user_data = this;
    if (server_) {
        // Either kind of configuration fits this pointer to void, which still runs the right
        // deleter. It is taken before the session that depends on it.
        crypto_owner_ = server->crypto;
    } else {
        crypto_owner_ = client->crypto;
    }
    const bool grease = transport_.announce_grease_quic_bit_for_tests;
    // A failure here returns with conn_ already made, and the destructor cleans it up.
    session_ = server_
                   ? QV_TRY(make_server_session(*server->crypto, &conn_ref_, grease))
                   : QV_TRY(make_client_session(*client->crypto, &conn_ref_, server_name_, grease));
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (transport_.keep_alive) {
        ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(*transport_.keep_alive));
    }
    // Our first id is only noted; nothing is registered with the endpoint during init.
    cids_.emplace_back(scid.data, scid.data + scid.datalen);
    return {};
}

ngtcp2_conn* ConnectionCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn_;
}

// The table starts zeroed, and optional callbacks left null are skipped by ngtcp2. The two roles
// differ only in how the first packets are handled: a client starts the exchange and may be sent a
// Retry, a server answers the first Initial.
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

void ConnectionCore::close(uint64_t code, std::string_view reason) {
    // The first ending stands: a close after an error or another close sends nothing and changes
    // nothing.
    if (error_ || phase_ == Phase::Closed) {
        return;
    }
    reason = cut_reason(reason);
    // This structure points at the reason's bytes without copying them, so the text must live
    // until send_close returns.
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_set_application_error(
        &close, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    // Sent before terminate, which arms the timer and needs the closing time that send_close sets.
    send_close(close);
    terminate(locally_closed_error(), Phase::Closing);
}

void ConnectionCore::open_receive_windows() {
    // Already trusted, not set up or ended: there is no window to open, and only the mark is kept.
    if (trusted_ || conn_ == nullptr || error_) {
        trusted_ = true;
        return;
    }
    // Set before the loop, since widen_stream_window does nothing for an untrusted connection.
    trusted_ = true;
    if (transport_.receive_window > announced_receive_window_) {
        // The call adds to the offset already granted, so only the difference is passed: from
        // 65536 to 1000000 it is 934464. The comparison before it keeps the unsigned subtraction
        // from wrapping.
        ngtcp2_conn_extend_max_offset(conn_, transport_.receive_window - announced_receive_window_);
    }
    for (const auto& [id, stream] : streams_) {
        widen_stream_window(stream);
    }
    // Extending a window only records the new limit; the peer learns of it when packets are
    // written.
    flush();
}

void ConnectionCore::widen_stream_window(const Stream& stream) {
    // Only a side that receives has a window: not a stream we send on alone.
    const bool receives = stream.bidi || !stream.local;
    if (!trusted_ || !receives || stream.transport_closed || conn_ == nullptr ||
        transport_.stream_receive_window <= announced_stream_window_) {
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(
        conn_, stream.id, transport_.stream_receive_window - announced_stream_window_);
}

void ConnectionCore::wait_closed(Waiter<Result<Error>> waiter) {
    // An error alone is not the end: while the phase is still Handshaking or Established the
    // waiter is parked, and terminate completes it after moving the phase on.
    if (error_ && phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        waiter.complete(Result<Error>(*error_));
    } else {
        park(closed_, std::move(waiter), shared_from_this(), strand_);
    }
}

// Unlike close, this sends a transport error without a reason text, while the waiting tasks here
// get the full `error`.
void ConnectionCore::refuse(uint64_t code, const Error& error) {
    if (error_ || phase_ == Phase::Closed) {
        return;
    }
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_set_transport_error(&close, code, nullptr, 0);
    send_close(close);
    terminate(error, Phase::Closing);
}

bool ConnectionCore::silent_longer_than_a_client(ngtcp2_tstamp now) const {
    // The limit follows the path but has a floor: a probe time-out of 200 ms gives 600 ms and is
    // raised to 1 s, one of 500 ms gives 1.5 s.
    const ngtcp2_duration limit = std::max(kHandshakeSilence, 3 * ngtcp2_conn_get_pto(conn_));
    // The first comparison guards the unsigned subtraction, which would wrap to a huge silence if
    // `now` were the earlier time.
    return now > last_heard_ && now - last_heard_ > limit;
}

// No close packet is sent. A live connection goes straight to Closed, one that is closing or
// draining has its remaining wait cut short, and a closed one is left as it is.
void ConnectionCore::abandon(const Error& error) {
    if (phase_ == Phase::Handshaking || phase_ == Phase::Established) {
        terminate(error, Phase::Closed);
    } else if (phase_ != Phase::Closed) {
        finish_closing();
    }
}

Result<std::vector<uint8_t>> ConnectionCore::export_keying_material(
    std::string_view label, size_t length, std::span<const uint8_t> context) const {
    // Held over both the check and the derivation, because the strand takes the same lock when it
    // writes a close with this session.
    std::lock_guard lock(tls_mutex_);
    if (session_ == nullptr || !handshake_done_.load()) {
        return fail("нет ключей TLS для экспорта");
    }
    std::vector<uint8_t> out(length);
    const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                      reinterpret_cast<const char*>(context.data()), length,
                                      reinterpret_cast<char*>(out.data()));
    if (rv != 0) {
        return failf("экспорт ключей TLS: {}", os_error_text(tls_error_code(rv)));
    }
    return out;
}

std::optional<std::string> ConnectionCore::peer_close_reason() const {
    // The text is returned as a copy, so the caller keeps no reference to what the lock guards.
    std::lock_guard lock(info_mutex_);
    return peer_close_reason_;
}

// ---- packets ----------------------------------------------------------------

void ConnectionCore::fail_with(int liberr) {
    ngtcp2_connection_close_error close;
    Error error;
    // A TLS failure tells the peer the alert itself; other errors are mapped to a transport code
    // below. The peer gets no reason text in either case.
    if (liberr == NGTCP2_ERR_CRYPTO) {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
        error = Error(
            fmt::format("установление TLS не удалось: {}", os_error_text(tls_alert_code(alert))),
            ErrorKind::Closed);
        // Only a client asks whether it was the server's certificate that was refused. That answer
        // is more exact than the alert and replaces it, with a kind of its own.
        if (auto refusal = server_ ? std::nullopt : certificate_refusal(session_)) {
            error = Error(std::move(*refusal), kCertificateRefused);
        }
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, liberr, nullptr, 0);
        error = Error(os_error_text(library_error_code(liberr)), ErrorKind::Closed);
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
        // The braces end the lock before the packet is handed to the endpoint.
        std::lock_guard lock(tls_mutex_);
        written = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, packet.data(),
                                                     packet.size(), &close, now_ts());
    }
    // Three probe time-outs, so 300 ms for one of 100 ms, give late packets time to arrive. The
    // time is set before the result is looked at, so it holds even when no packet was written.
    closing_until_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    if (written <= 0) {
        return;
    }
    packet.resize(static_cast<size_t>(written));
    // Kept as a member, with its addresses, so that the same close can be sent again.
    close_packet_ = std::move(packet);
    // The close and its re-sends follow the path the connection is on now: a peer whose NAT
    // gave it a new port, or that moved to a new address, hears it where it is.
    close_destination_ = path.path.remote.addrlen > 0
                             ? from_raw(path.path.remote.addr, path.path.remote.addrlen)
                             : remote_;
    close_source_ = source_of(path.path.local);
    (void)endpoint->send(
        Transmit{close_destination_, 0, close_packet_, std::nullopt, close_source_});
}

void ConnectionCore::terminate(Error error, Phase phase) {
    // A connection that is already ending is not ended twice. An error recorded while it was still
    // live does not stop it here, since its tasks have not been answered yet.
    if (error_ && phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        return;
    }
    // Worked out before the error and the phase change, because it reads both.
    const bool handshake_failed = server_ && phase_ == Phase::Handshaking && !error_;
    if (!error_) {
        error_ = std::move(error);
    }
    // The new state is in place before any waiter is completed, so whatever a waiter starts meets
    // a connection that has ended. The release store pairs with the acquire load in has_ended.
    phase_ = phase;
    ended_.store(true, std::memory_order_release);
    if (handshake_failed) {
        if (auto endpoint = endpoint_.lock()) {
            endpoint->incoming_handshake_failed(remote_, *error_);
        }
    }
    // Draining is entered without sending a close, so its time is set here rather than by
    // send_close.
    if (phase == Phase::Draining) {
        closing_until_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    }
    if (phase == Phase::Closing || phase == Phase::Draining) {
        if (auto endpoint = endpoint_.lock()) {
            endpoint->closing_started(this);
        }
    }
    for (auto& waiter : std::exchange(established_, {})) {
        waiter.complete(fail(*error_));
    }
    // These calls take no error; they come after the state change, so that parked operations can
    // find the connection ended.
    serve_accepts();
    serve_opens();
    for (auto& [id, stream] : streams_) {
        serve_read(stream);
        serve_write(stream);
        serve_finish(stream);
        // The flag mirrors membership in send_queue_, which is emptied right after the loop, so
        // both are reset together.
        stream.queued = false;
    }
    send_queue_.clear();
    // Those waiting for the close hear of it after the streams' tasks have been served.
    for (auto& waiter : std::exchange(closed_, {})) {
        waiter.complete(Result<Error>(*error_));
    }
    // Closed has nothing to wait for; Closing and Draining stay with the endpoint until the timer
    // ends them.
    if (phase == Phase::Closed) {
        finish_closing();
    } else {
        arm_timer();
    }
}

// The phase is set first, so later calls to close, refuse or abandon do nothing. Forgetting comes
// last because the endpoint may hold the last reference, and no member may be touched after that.
void ConnectionCore::finish_closing() {
    phase_ = Phase::Closed;
    timer_->cancel();
    if (auto endpoint = endpoint_.lock()) {
        endpoint->forget(this);
    }
}

}  // namespace quorvane::net::quic
