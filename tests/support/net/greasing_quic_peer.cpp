#include "support/net/greasing_quic_peer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/runtime/errors.h"

namespace quorvane::net::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCidLength = 16;
constexpr uint8_t kFixedBit = 0x40;
// How long a read waits for the other side's bytes before it gives up.
constexpr auto kReadLimit = std::chrono::seconds(60);

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

void random_fill(uint8_t* dest, size_t length) {
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, length);
}

// ngtcp2 draws a single random byte when it makes a connection, and clears the fixed bit
// towards a peer that allows it when that byte is odd; its other draws (BBR's) are not made
// with the default congestion control. So every single byte drawn is made odd.
void random_fill_greasing(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    random_fill(dest, length);
    if (length == 1) {
        dest[0] |= 1;
    }
}

}  // namespace

struct GreasingQuicPeer::State {
    struct Stream {
        std::vector<uint8_t> out;
        size_t sent = 0;
        bool fin = false;
        bool fin_sent = false;
        std::vector<uint8_t> in;
        size_t read = 0;
        bool in_end = false;
    };

    bool server = false;
    std::string alpn;
    std::shared_ptr<const quic::CertifiedKey> certificate;
    int fd = -1;
    int wake = -1;
    RawAddress local;
    RawAddress remote;
    ngtcp2_path path{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    std::array<uint8_t, 65536> buffer{};
    std::thread thread;

    // Everything below is guarded by `mutex`; the thread holds it while it works.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool completed = false;
    bool ended = false;
    std::map<int64_t, Stream> streams;
    size_t sent = 0;
    size_t without_fixed_bit = 0;

    ~State() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            poke();
            thread.join();
        }
        if (conn != nullptr) {
            ngtcp2_conn_del(conn);
        }
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
        for (int owned : {fd, wake}) {
            if (owned >= 0) {
                ::close(owned);
            }
        }
    }

    static State& of(void* user_data) { return *static_cast<State*>(user_data); }

    void poke() const {
        const uint64_t one = 1;
        if (::write(wake, &one, sizeof(one)) < 0) {
            // The counter is full: the thread is woken anyway.
        }
    }

    bool open_socket() {
        const RawAddress any = to_raw(SocketAddress(asio::ip::address_v4::loopback(), 0));
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0 || wake < 0 || ::bind(fd, any.data(), any.length) != 0) {
            return false;
        }
        local.length = sizeof(local.storage);
        return ::getsockname(fd, local.data(), &local.length) == 0;
    }

    ngtcp2_callbacks callbacks() const {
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
        cb.rand = random_fill_greasing;
        cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                                      void*) {
            cid->datalen = length;
            random_fill(cid->data, length);
            random_fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return 0;
        };
        cb.handshake_completed = [](ngtcp2_conn*, void* user_data) {
            of(user_data).completed = true;
            return 0;
        };
        cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t,
                                 const uint8_t* data, size_t length, void* user_data, void*) {
            State& state = of(user_data);
            Stream& stream = state.streams[id];
            stream.in.insert(stream.in.end(), data, data + length);
            const bool end = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
            stream.in_end = stream.in_end || end;
            // The server sends everything back on the streams the client opened.
            if (state.server && (id & 0x3) == 0) {
                stream.out.insert(stream.out.end(), data, data + length);
                stream.fin = stream.fin || end;
            }
            // Everything is taken at once: the other side's credit grows with it.
            ngtcp2_conn_extend_max_stream_offset(c, id, length);
            ngtcp2_conn_extend_max_offset(c, length);
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user_data, void*) {
            of(user_data).streams[id].in_end = true;
            return 0;
        };
        return cb;
    }

    void defaults(ngtcp2_settings& settings, ngtcp2_transport_params& params) const {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ts();
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 1 << 20;
        params.initial_max_stream_data_bidi_remote = 1 << 20;
        params.initial_max_stream_data_uni = 1 << 20;
        params.initial_max_data = 1 << 24;
        params.initial_max_streams_bidi = 100;
        params.initial_max_streams_uni = 100;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    }

    bool start_client(const SocketAddress& server_address) {
        remote = to_raw(server_address);
        set_path();
        ngtcp2_cid dcid;
        ngtcp2_cid scid;
        dcid.datalen = scid.datalen = kCidLength;
        random_fill(dcid.data, kCidLength);
        random_fill(scid.data, kCidLength);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        defaults(settings, params);
        const ngtcp2_callbacks cb = callbacks();
        if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                   &params, nullptr, this) != 0) {
            conn = nullptr;
            return false;
        }
        return start_tls() && gnutls_server_name_set(session, GNUTLS_NAME_DNS, "quorvane", 8) == 0;
    }

    // Takes the connection whose first Initial is `datagram`, from `from`.
    bool accept(std::span<const uint8_t> datagram, const RawAddress& from) {
        ngtcp2_pkt_hd header;
        if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) {
            return false;
        }
        remote = from;
        set_path();
        ngtcp2_cid scid;
        scid.datalen = kCidLength;
        random_fill(scid.data, kCidLength);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        defaults(settings, params);
        params.original_dcid = header.dcid;
        params.stateless_reset_token_present = 1;
        random_fill(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
        const ngtcp2_callbacks cb = callbacks();
        if (ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &cb,
                                   &settings, &params, nullptr, this) != 0) {
            conn = nullptr;
            return false;
        }
        return start_tls();
    }

    void set_path() {
        path.local.addr = local.data();
        path.local.addrlen = local.length;
        path.remote.addr = remote.data();
        path.remote.addrlen = remote.length;
    }

    bool start_tls() {
        if (gnutls_certificate_allocate_credentials(&credentials) != 0 ||
            gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                      GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
            gnutls_priority_set_direct(session,
                                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                       nullptr) != 0) {
            return false;
        }
        if (server) {
            gnutls_x509_crt_t chain[] = {certificate->certificate()};
            if (gnutls_certificate_set_x509_key(credentials, chain, 1, certificate->key()) < 0) {
                return false;
            }
        }
        const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                      : ngtcp2_crypto_gnutls_configure_client_session(session);
        const gnutls_datum_t name{reinterpret_cast<unsigned char*>(alpn.data()),
                                  static_cast<unsigned>(alpn.size())};
        if (configured != 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
            gnutls_alpn_set_protocols(session, &name, 1, GNUTLS_ALPN_MANDATORY) != 0) {
            return false;
        }
        conn_ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<State*>(ref->user_data)->conn;
        };
        conn_ref.user_data = this;
        gnutls_session_set_ptr(session, &conn_ref);
        ngtcp2_conn_set_tls_native_handle(conn, session);
        return true;
    }

    void send_datagram(size_t length) {
        ++sent;
        if ((buffer[0] & kFixedBit) == 0) {
            ++without_fixed_bit;
        }
        (void)::sendto(fd, buffer.data(), length, 0, remote.data(), remote.length);
    }

    // Writes and sends everything the connection has to send now.
    void send_out() {
        if (conn == nullptr || ended) {
            return;
        }
        const ngtcp2_tstamp ts = now_ts();
        std::vector<int64_t> blocked;
        for (;;) {
            Stream* stream = nullptr;
            int64_t stream_id = -1;
            for (auto& [id, candidate] : streams) {
                const bool more =
                    candidate.sent < candidate.out.size() || (candidate.fin && !candidate.fin_sent);
                if (more && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
                    stream = &candidate;
                    stream_id = id;
                    break;
                }
            }
            ngtcp2_vec data{};
            uint32_t flags = 0;
            if (stream != nullptr) {
                data.base = stream->out.data() + stream->sent;
                data.len = stream->out.size() - stream->sent;
                flags = stream->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
            }
            ngtcp2_ssize taken = -1;
            ngtcp2_pkt_info info{};
            const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
                conn, nullptr, &info, buffer.data(), 1200, &taken, flags, stream_id,
                stream != nullptr ? &data : nullptr, stream != nullptr ? 1 : 0, ts);
            if ((written == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                 written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) &&
                stream != nullptr) {
                blocked.push_back(stream_id);
                continue;
            }
            if (written < 0) {
                end();
                return;
            }
            if (stream != nullptr && taken >= 0) {
                stream->sent += static_cast<size_t>(taken);
                stream->fin_sent = stream->fin && stream->sent == stream->out.size();
            }
            if (written == 0) {
                break;
            }
            send_datagram(static_cast<size_t>(written));
        }
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
    }

    void receive() {
        for (;;) {
            RawAddress from;
            from.length = sizeof(from.storage);
            const ssize_t got =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, from.data(), &from.length);
            if (got <= 0) {
                return;
            }
            const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(got));
            if (conn == nullptr && !(server && accept(datagram, from))) {
                continue;
            }
            ngtcp2_pkt_info info{};
            if (ended || ngtcp2_conn_read_pkt(conn, &path, &info, datagram.data(), datagram.size(),
                                              now_ts()) != 0) {
                end();
                return;
            }
        }
    }

    void end() {
        ended = true;
        changed.notify_all();
    }

    void close_connection() {
        if (conn == nullptr || ended) {
            return;
        }
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
            conn, nullptr, &info, buffer.data(), 1200, &error, now_ts());
        if (written > 0) {
            send_datagram(static_cast<size_t>(written));
        }
        end();
    }

    void run() {
        std::unique_lock lock(mutex);
        send_out();
        while (!stopping) {
            int wait_ms = 1000;
            if (conn != nullptr && !ended) {
                const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
                const ngtcp2_tstamp ts = now_ts();
                if (expiry != UINT64_MAX) {
                    wait_ms = std::min<int>(
                        wait_ms,
                        expiry > ts ? static_cast<int>((expiry - ts + 999'999) / 1'000'000) : 0);
                }
            }
            lock.unlock();
            std::array<pollfd, 2> polled{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
            (void)::poll(polled.data(), polled.size(), wait_ms);
            lock.lock();
            if (polled[1].revents & POLLIN) {
                uint64_t count = 0;
                if (::read(wake, &count, sizeof(count)) < 0) {
                    // Nothing to take: another read took it.
                }
            }
            if (polled[0].revents & POLLIN) {
                receive();
            }
            if (conn != nullptr && !ended && ngtcp2_conn_get_expiry(conn) <= now_ts() &&
                ngtcp2_conn_handle_expiry(conn, now_ts()) != 0) {
                end();
            }
            send_out();
            changed.notify_all();
        }
        close_connection();
    }

    Result<size_t> read_until_full(int64_t id, std::span<uint8_t> out) {
        std::unique_lock lock(mutex);
        Stream& stream = streams[id];
        const bool arrived = changed.wait_for(lock, kReadLimit, [&] {
            return stream.in.size() - stream.read >= out.size() || stream.in_end || ended;
        });
        if (!arrived) {
            return fail(deadline_elapsed());
        }
        if (stream.in.size() - stream.read < out.size() && !stream.in_end) {
            return fail("the connection ended");
        }
        const size_t taken = std::min(out.size(), stream.in.size() - stream.read);
        std::copy_n(stream.in.begin() + static_cast<ptrdiff_t>(stream.read), taken, out.begin());
        stream.read += taken;
        return taken;
    }

    Status write(int64_t id, std::span<const uint8_t> bytes) {
        {
            std::lock_guard lock(mutex);
            if (ended) {
                return fail("the connection ended");
            }
            Stream& stream = streams[id];
            stream.out.insert(stream.out.end(), bytes.begin(), bytes.end());
        }
        poke();
        return {};
    }
};

namespace {

class PeerStream final : public proto::FrameStream {
  public:
    PeerStream(GreasingQuicPeer::State& state, int64_t id) : state_(state), id_(id) {}
    asio::awaitable<Result<size_t>> read_until_full(std::span<uint8_t> buffer) override {
        co_return state_.read_until_full(id_, buffer);
    }
    asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
        co_return state_.write(id_, bytes);
    }

  private:
    GreasingQuicPeer::State& state_;
    int64_t id_;
};

}  // namespace

GreasingQuicPeer::GreasingQuicPeer(std::unique_ptr<State> state) : state_(std::move(state)) {
    State& running = *state_;
    state_->thread = std::thread([&running] { running.run(); });
}

GreasingQuicPeer::~GreasingQuicPeer() = default;

std::unique_ptr<GreasingQuicPeer> GreasingQuicPeer::connect(const SocketAddress& server,
                                                            std::string alpn) {
    auto state = std::make_unique<State>();
    state->alpn = std::move(alpn);
    if (!state->open_socket() || !state->start_client(server)) {
        return nullptr;
    }
    return std::unique_ptr<GreasingQuicPeer>(new GreasingQuicPeer(std::move(state)));
}

std::unique_ptr<GreasingQuicPeer> GreasingQuicPeer::serve(
    std::shared_ptr<const quic::CertifiedKey> certificate, std::string alpn) {
    auto state = std::make_unique<State>();
    state->server = true;
    state->alpn = std::move(alpn);
    state->certificate = std::move(certificate);
    if (!state->open_socket()) {
        return nullptr;
    }
    return std::unique_ptr<GreasingQuicPeer>(new GreasingQuicPeer(std::move(state)));
}

SocketAddress GreasingQuicPeer::local_address() const {
    return from_raw(state_->local.data(), state_->local.length);
}

bool GreasingQuicPeer::established(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    (void)state_->changed.wait_for(lock, limit, [&] { return state_->completed || state_->ended; });
    return state_->completed && !state_->ended;
}

std::optional<ngtcp2_transport_params> GreasingQuicPeer::peer_parameters() const {
    std::lock_guard lock(state_->mutex);
    const ngtcp2_transport_params* params =
        state_->conn != nullptr ? ngtcp2_conn_get_remote_transport_params(state_->conn) : nullptr;
    if (params == nullptr) {
        return std::nullopt;
    }
    return *params;
}

size_t GreasingQuicPeer::datagrams_sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

size_t GreasingQuicPeer::datagrams_without_fixed_bit() const {
    std::lock_guard lock(state_->mutex);
    return state_->without_fixed_bit;
}

std::unique_ptr<proto::FrameStream> GreasingQuicPeer::open_stream() {
    int64_t id = -1;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended || ngtcp2_conn_open_bidi_stream(state_->conn, &id, nullptr) != 0) {
            return nullptr;
        }
        state_->streams[id];
    }
    return std::make_unique<PeerStream>(*state_, id);
}

Result<std::vector<uint8_t>> GreasingQuicPeer::export_keying_material(
    std::string_view label, size_t length, std::span<const uint8_t> context) const {
    std::lock_guard lock(state_->mutex);
    std::vector<uint8_t> out(length);
    if (gnutls_prf_rfc5705(state_->session, label.size(), label.data(), context.size(),
                           reinterpret_cast<const char*>(context.data()), length,
                           reinterpret_cast<char*>(out.data())) != 0) {
        return fail("no keying material");
    }
    return out;
}

}  // namespace quorvane::net::test
