/*
 * Runs a QUIC endpoint over one socket: it reads datagrams in batches, routes packets by
 * destination connection ID and turns unknown Initials into server connections while there are
 * places. A packet goes from on_readable through handle_packet to its connection, or to
 * accept_initial, where admit chooses between accepting, a Retry and dropping. Handshakes and
 * established connections not yet taken by accept share one limit of places. The tables belong to
 * the strand; connect posts its table work there, and the observer has a mutex instead. shutdown
 * comes last and empties the tables that keep connections alive.
 */
#include "net/quic/endpoint_core.h"

#include <malloc.h>

#include <algorithm>

#include <ngtcp2/ngtcp2_crypto.h>

#include <fmt/format.h>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "common/log.h"
#include "common/random.h"
#include "common/system_error.h"
#include "net/quic/connection_core.h"
#include "net/quic/errors.h"

namespace quorvane::net::quic {
namespace {

constexpr std::string_view kLogTarget = "quorvane_net";
// How long a Retry token proves an address: one round trip is all it needs.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

// The length is passed explicitly because an ID is raw bytes: a zero byte inside it must not cut
// the key short.
std::string cid_key(std::span<const uint8_t> cid) {
    return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

}  // namespace

SourceIp reply_source(const std::optional<asio::ip::address>& destination) {
    // A datagram sent to a group or to everyone is answered from an address
    // of our own, which the system picks.
    if (!destination || destination->is_unspecified() || destination->is_multicast()) {
        return std::nullopt;
    }
    // An IPv4 group or broadcast address in mapped IPv6 form passes the IPv6 test above, so it is
    // unwrapped and tested again. The accepted address is returned in the form it came in, mapped
    // or not.
    const bool mapped = destination->is_v6() && destination->to_v6().is_v4_mapped();
    if (destination->is_v4() || mapped) {
        const auto v4 = mapped
                            ? asio::ip::make_address_v4(asio::ip::v4_mapped, destination->to_v6())
                            : destination->to_v4();
        if (v4 == asio::ip::address_v4::broadcast() || v4.is_multicast()) {
            return std::nullopt;
        }
    }
    return destination;
}

std::shared_ptr<EndpointCore> EndpointCore::create(asio::any_io_executor executor,
                                                   std::shared_ptr<QuorSocket> socket,
                                                   std::shared_ptr<const ServerConfig> server,
                                                   const quorvane::TimerClock& clock) {
    std::shared_ptr<EndpointCore> core(
        new EndpointCore(std::move(executor), std::move(socket), std::move(server), clock));
    // Starting is a separate step after construction because it uses weak_from_this, which works
    // only once a shared_ptr owns the object. Posting it puts the first read on the strand.
    asio::post(core->strand_, [core] { core->start(); });
    return core;
}

EndpointCore::EndpointCore(asio::any_io_executor executor, std::shared_ptr<QuorSocket> socket,
                           std::shared_ptr<const ServerConfig> server,
                           const quorvane::TimerClock& clock)
    : strand_(asio::make_strand(std::move(executor))),
      socket_(std::move(socket)),
      server_(std::move(server)),
      clock_(clock),
      local_(socket_->local_addr().value_or(SocketAddress())),
      recv_storage_(kRecvBuffers, std::vector<uint8_t>(kRecvBufferSize)),
      recv_meta_(kRecvBuffers) {
    // Fresh secrets for each endpoint: a Retry token made by another one, or before a restart,
    // does not verify here.
    quorvane::random_bytes(reset_secret_);
    quorvane::random_bytes(token_secret_);
    // These are views into recv_storage_, so the storage must not be resized or replaced while the
    // endpoint reads.
    recv_buffers_.assign(recv_storage_.begin(), recv_storage_.end());
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
    // The first receive also leaves the waker for datagrams from tunnels.
    on_readable();
}

void EndpointCore::arm_read() {
    // At most one wait is outstanding. on_readable can be reached through the waker as well as
    // through the wait, and each of those turns may end here.
    if (read_armed_ || shut_down_) {
        return;
    }
    read_armed_ = true;
    // The handler holds a weak reference, so a wait that never ends does not keep the endpoint
    // alive. The flag is cleared before on_readable runs, or that turn could not arm the next
    // wait.
    socket_->async_wait_readable(
        asio::bind_executor(strand_, [self = weak_from_this()](std::error_code error) {
            auto core = self.lock();
            if (!core) {
                return;
            }
            core->read_armed_ = false;
            if (error) {
                // The socket was closed under the endpoint: nothing more comes.
                quorvane::log_debug(kLogTarget, "QUIC: сокет больше не читается: {}",
                                    quorvane::os_error_text(error));
                return;
            }
            core->on_readable();
        }));
}

void EndpointCore::on_readable() {
    if (shut_down_) {
        return;
    }
    // The socket may keep the waker after this turn, so it holds only a weak reference, and it
    // posts to the strand instead of reading on the caller's thread.
    const RecvWaker waker = [self = weak_from_this()] {
        if (auto core = self.lock()) {
            asio::post(core->strand_, [core] { core->on_readable(); });
        }
    };
    std::vector<std::shared_ptr<ConnectionCore>> touched;
    bool drained = false;
    // The number of batches is bounded so that a busy socket cannot keep the strand from timers,
    // closes and other posted work.
    for (int batch = 0; batch < kBatchesPerTurn && !shut_down_; ++batch) {
        const auto outcome = socket_->poll_recv(recv_buffers_, recv_meta_, waker);
        // Any error ends the reading, not just an empty socket. What was read before it is still
        // flushed below, and arm_read then waits for the socket.
        if (outcome.error) {
            drained = true;
            break;
        }
        for (size_t i = 0; i < outcome.count; ++i) {
            const RecvMeta& meta = recv_meta_[i];
            if (meta.to_group) {
                // No peer of ours sends QUIC to a broadcast or a group, and no answer could
                // leave from there: such a datagram starts nothing and holds no place.
                continue;
            }
            // One buffer may hold several packets of equal size, the last perhaps shorter: with
            // length 3000 and stride 1200 the packets are 1200, 1200 and 600 bytes. A stride of 0
            // means a single packet, and an empty datagram skips the loop.
            const size_t stride = meta.stride == 0 ? meta.length : meta.stride;
            for (size_t offset = 0; offset < meta.length; offset += stride) {
                const size_t length = std::min(stride, meta.length - offset);
                handle_packet(meta.source, reply_source(meta.destination_ip),
                              recv_buffers_[i].subspan(offset, length), touched);
            }
        }
    }
    // A connection that got several packets in this turn appears several times. Sorting brings the
    // duplicates together, so it is flushed once and can answer them all together.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const auto& connection : touched) {
        connection->flush();
    }
    if (drained) {
        arm_read();
    } else if (!shut_down_) {
        // More may be waiting: read on after the others had their turn.
        asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
    }
}

void EndpointCore::handle_packet(const SocketAddress& source, const SourceIp& to,
                                 std::span<const uint8_t> packet,
                                 std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    ngtcp2_version_cid ids{};
    const int rv = ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(),
                                                 ConnectionCore::kCidLength);
    // The packet asks for a version the library does not speak. Only an endpoint that accepts
    // connections answers; a client-only or closing one stays silent.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (server_ && !closing_) {
            send_version_negotiation(source, to, {ids.dcid, ids.dcidlen}, {ids.scid, ids.scidlen});
        }
        return;
    }
    if (rv != 0) {
        return;
    }
    if (auto found = by_cid_.find(cid_key({ids.dcid, ids.dcidlen})); found != by_cid_.end()) {
        // A copy, not a reference into the map: reading may unregister the ID or forget the
        // connection, after which the iterator must not be used.
        auto connection = found->second;
        connection->read_packet(source, to, packet);
        touched.push_back(std::move(connection));
        return;
    }
    // The top bit marks a long header, the only form that can open a connection. A short-header
    // packet with an unknown ID is dropped without an answer.
    if (server_ && (packet[0] & 0x80) != 0) {
        if (closing_) {
            refuse_initial(source, to, packet);
        } else {
            accept_initial(source, to, packet, touched);
        }
    }
}

// The checks that need no connection state come first, so a packet that is dropped or answered
// with a Retry leaves no connection behind.
void EndpointCore::accept_initial(const SocketAddress& source, const SourceIp& to,
                                  std::span<const uint8_t> packet,
                                  std::vector<std::shared_ptr<ConnectionCore>>& touched) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0 ||
        header.type != NGTCP2_PKT_INITIAL) {
        return;
    }
    ngtcp2_cid original_dcid{};
    bool validated = false;
    switch (admit(source, to, header, original_dcid, validated)) {
        case Admission::Drop:
            return;
        case Admission::Retry:
            send_retry(source, to, header);
            return;
        case Admission::Accept:
            break;
    }
    // The connection answers from the address its client dialled.
    const SocketAddress local = to ? SocketAddress(*to, local_.port()) : local_;
    // After a Retry the client's first destination ID is known only from the token, and the server
    // must repeat it in its transport parameters; without a Retry the header already carries it,
    // hence the null.
    auto created = ConnectionCore::create_server(shared_from_this(), *server_, local, source,
                                                 header, validated ? &original_dcid : nullptr);
    if (!created) {
        return;
    }
    auto connection = std::move(*created);
    add_live(connection);
    // The two handshake tables change together, here and in handshake_over. The growing arrival
    // number keeps each address's list oldest first, which the choice of a handshake to give up
    // relies on.
    handshaking_[connection.get()] = source.address();
    handshaking_per_address_[source.address()].emplace_back(++handshakes_arrived_,
                                                            connection.get());
    if (handshaking_.size() >= server_->limits.retry_from) {
        under_pressure_ = true;
    }
    // The connection is in the tables and its IDs are routable before it reads its first packet,
    // so if that packet ends the handshake, the clean-up finds the entries to remove.
    connection->register_ids();
    connection->read_packet(source, to, packet);
    touched.push_back(std::move(connection));
}

// Decides from the places taken. With handshakes 100 and retry_from 50, an unproven address is
// accepted while 49 places are taken and gets a Retry from 50 on; at 100 a proven one gets in only
// if another handshake can be given up. An address at its own limit is treated as if the endpoint
// were full.
EndpointCore::Admission EndpointCore::admit(const SocketAddress& source, const SourceIp& to,
                                            const ngtcp2_pkt_hd& header, ngtcp2_cid& original_dcid,
                                            bool& validated) {
    const ServerLimits& limits = server_->limits;
    // Only a token marked as a Retry token is checked. Another kind does not cause a drop: the
    // client just counts as unproven.
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        const RawAddress remote = to_raw(source);
        // The token is bound to the client's address and to the ID chosen in send_retry, which the
        // client now uses as its destination. Success also recovers original_dcid from it, so
        // nothing had to be remembered between the two Initials.
        if (ngtcp2_crypto_verify_retry_token(
                &original_dcid, header.token.base, header.token.len, token_secret_.data(),
                token_secret_.size(), header.version, remote.data(), remote.length, &header.dcid,
                kRetryTokenLifetime, quic_timestamp(clock_)) != 0) {
            // Stale, forged or another endpoint's: the client must start again.
            send_stateless_close(source, to, header, NGTCP2_INVALID_TOKEN);
            return Admission::Drop;
        }
        validated = true;
    }
    const size_t from_source = held_by(source.address());
    const bool full =
        places_taken() >= limits.handshakes || from_source >= limits.handshakes_per_address;
    // A place is only taken from another connection for an address that proved it is real.
    if (!validated && (full || places_taken() >= limits.retry_from)) {
        return Admission::Retry;
    }
    if (full) {
        const ngtcp2_tstamp now = quic_timestamp(clock_);
        ConnectionCore* given_up = handshake_to_give_up(source.address(), now);
        if (given_up == nullptr) {
            // Dropped, not refused: a real client sends its Initial again
            // later and gets in once a place is free; a flood learns nothing.
            note_waiting(source.address(), now);
            return Admission::Drop;
        }
        // Its place is free at once, and its client, should it still be
        // there, hears so rather than waiting for its time-out.
        const auto held = live_.at(given_up);
        handshake_over(given_up);
        held->refuse(NGTCP2_CONNECTION_REFUSED,
                     Error("место рукопожатия отдано другому подключению", ErrorKind::Closed));
    }
    // An address that got in no longer counts as waiting, so it stops holding back the addresses
    // with more handshakes.
    waiting_.erase(source.address());
    return Admission::Accept;
}

// Chooses whose handshake makes room, or null if none may. With 10 places per address, an address
// holding 10 can only replace its own. One holding 2 on a full endpoint takes from addresses
// holding 3 or more: of holders with 7 and 5, the one with 7 is tried first. Connections are never
// picked for waiting in accepted_, though they fill places too.
ConnectionCore* EndpointCore::handshake_to_give_up(const asio::ip::address& address,
                                                   ngtcp2_tstamp now) {
    const ServerLimits& limits = server_->limits;
    // An address that has stopped asking is forgotten after a while; otherwise it would go on
    // blocking the addresses that hold more.
    std::erase_if(waiting_,
                  [now](const auto& entry) { return now - entry.second > kWaitingRemembered; });
    const size_t from_address = held_by(address);
    const bool host_full = places_taken() >= limits.handshakes;
    if (from_address >= limits.handshakes_per_address) {
        // A flood from this address makes its own abandoned handshakes go
        // first; but a place that an address holding fewer waits for is left
        // to that address.
        const bool others_wait =
            host_full && std::any_of(waiting_.begin(), waiting_.end(), [&](const auto& entry) {
                return entry.first != address && held_by(entry.first) < from_address;
            });
        return others_wait ? nullptr : oldest_abandoned(handshaking_per_address_.at(address), now);
    }
    if (!host_full) {
        return nullptr;
    }
    // The addresses holding more than this one give up an abandoned
    // handshake, the one holding the most first; so a new address always
    // finds a place soon, and a flood from many addresses takes places from
    // itself.
    std::vector<const Handshakes*> donors;
    for (const auto& [holder, held] : handshaking_per_address_) {
        // Strictly more: between addresses holding the same number, places would only be passed
        // back and forth. It also means that a donor's list is not empty, so front() below is
        // valid.
        if (held.size() > from_address) {
            donors.push_back(&held);
        }
    }
    // Equal holders are ordered by their oldest arrival, so the result does not depend on the
    // order of the map.
    std::sort(donors.begin(), donors.end(), [](const Handshakes* a, const Handshakes* b) {
        return a->size() != b->size() ? a->size() > b->size() : a->front().first < b->front().first;
    });
    for (const Handshakes* donor : donors) {
        if (ConnectionCore* found = oldest_abandoned(*donor, now)) {
            return found;
        }
    }
    return nullptr;
}

ConnectionCore* EndpointCore::oldest_abandoned(const Handshakes& held, ngtcp2_tstamp now) const {
    // A handshake its client still answers is never given away: the client
    // believes itself connected the moment it has sent its last flight.
    for (const auto& [arrival, connection] : held) {
        if (connection->silent_longer_than_a_client(now)) {
            return connection;
        }
    }
    return nullptr;
}

// Established connections count until accept hands them out. Otherwise a program slow to accept
// would let finished handshakes pile up without limit.
size_t EndpointCore::places_taken() const {
    return handshaking_.size() + accepted_.size();
}

size_t EndpointCore::held_by(const asio::ip::address& address) const {
    const auto found = handshaking_per_address_.find(address);
    return found == handshaking_per_address_.end() ? 0 : found->second.size();
}

// An address already noted only has its time renewed and pushes nobody out, even when the table is
// full.
void EndpointCore::note_waiting(const asio::ip::address& address, ngtcp2_tstamp now) {
    if (waiting_.size() >= kMaxWaiting && !waiting_.contains(address)) {
        // Memory stays bounded: the address heard from longest ago makes room.
        waiting_.erase(
            std::min_element(waiting_.begin(), waiting_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    waiting_[address] = now;
}

void EndpointCore::send_retry(const SocketAddress& source, const SourceIp& from,
                              const ngtcp2_pkt_hd& header) {
    // QUIC requires a client's first destination ID to be at least this long, so a shorter one
    // gets no answer.
    if (header.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) {
        return;
    }
    // The client must address its next Initial to this new ID. It has the length that
    // handle_packet assumes for IDs in short headers.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = ConnectionCore::kCidLength;
    quorvane::random_bytes({retry_scid.data, retry_scid.datalen});
    const RawAddress remote = to_raw(source);
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
        token.data(), token_secret_.data(), token_secret_.size(), header.version, remote.data(),
        remote.length, &retry_scid, &header.dcid, quic_timestamp(clock_));
    if (token_length < 0) {
        return;
    }
    // A Retry is smaller than the Initial it answers: no amplification.
    std::array<uint8_t, 256> packet;
    // The IDs swap roles: the client's source ID becomes the destination of the answer. The
    // client's original destination ID goes into the integrity tag, which proves that the sender
    // saw the Initial.
    const ngtcp2_ssize written = ngtcp2_crypto_write_retry(
        packet.data(), packet.size(), header.version, &header.scid, &retry_scid, &header.dcid,
        token.data(), static_cast<size_t>(token_length));
    if (written > 0) {
        (void)send(
            Transmit{source, 0, {packet.data(), static_cast<size_t>(written)}, std::nullopt, from});
    }
}

// Answers with a close built from the packet's header alone, with the IDs swapped as in a Retry,
// so refusing a client needs no connection object.
void EndpointCore::send_stateless_close(const SocketAddress& source, const SourceIp& from,
                                        const ngtcp2_pkt_hd& header, uint64_t code) {
    std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> close;
    const ngtcp2_ssize written = ngtcp2_crypto_write_connection_close(
        close.data(), close.size(), header.version, &header.scid, &header.dcid, code, nullptr, 0);
    if (written > 0) {
        (void)send(
            Transmit{source, 0, {close.data(), static_cast<size_t>(written)}, std::nullopt, from});
    }
}

void EndpointCore::handshake_over(ConnectionCore* connection) {
    // Calling this twice, or for a connection that was never an incoming handshake, does nothing;
    // forget relies on that, as it calls this for any connection.
    const auto found = handshaking_.find(connection);
    if (found == handshaking_.end()) {
        return;
    }
    if (auto per_address = handshaking_per_address_.find(found->second);
        per_address != handshaking_per_address_.end()) {
        std::erase_if(per_address->second,
                      [connection](const auto& held) { return held.second == connection; });
        // Empty lists are removed so that the map does not keep an entry for every address ever
        // seen.
        if (per_address->second.empty()) {
            handshaking_per_address_.erase(per_address);
        }
    }
    handshaking_.erase(found);
    // The flag is set when the handshakes reach retry_from and cleared here, so memory is trimmed
    // once per flood and not each time a quiet endpoint finishes its last handshake.
    if (handshaking_.empty() && under_pressure_) {
        // A flood is over: what its connections held goes back to the system
        // once they are gone (their last references end on this strand).
        under_pressure_ = false;
        asio::post(strand_, [] { (void)::malloc_trim(0); });
    }
}

// While closing, an Initial is told at once that it is refused instead of being left to time out.
// Other long-header packets get no answer.
void EndpointCore::refuse_initial(const SocketAddress& source, const SourceIp& to,
                                  std::span<const uint8_t> packet) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0 ||
        header.type != NGTCP2_PKT_INITIAL) {
        return;
    }
    send_stateless_close(source, to, header, NGTCP2_CONNECTION_REFUSED);
}

void EndpointCore::send_version_negotiation(const SocketAddress& source, const SourceIp& from,
                                            std::span<const uint8_t> dcid,
                                            std::span<const uint8_t> scid) {
    std::array<uint8_t, 256> packet;
    uint8_t unused = 0;
    quorvane::random_bytes({&unused, 1});
    // Version 1 is the only one offered. For the first byte, a random 0x95 becomes 0x15 under the
    // mask and 0x55 with the fixed bit.
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The bits after the form bit are free: ours keep the fixed bit set.
    const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
        packet.data(), packet.size(), static_cast<uint8_t>((unused & 0x7F) | 0x40), scid.data(),
        scid.size(), dcid.data(), dcid.size(), versions, 1);
    if (written > 0) {
        (void)send(
            Transmit{source, 0, {packet.data(), static_cast<size_t>(written)}, std::nullopt, from});
    }
}

// Runs on the caller's thread up to the post, so a bad address is reported at once. The returned
// connection may not have sent anything yet.
Result<std::shared_ptr<ConnectionCore>> EndpointCore::connect(const ClientConfig& config,
                                                              SocketAddress remote,
                                                              std::string_view server_name) {
    if (closing_) {
        return fail(endpoint_closed_error());
    }
    const auto ip = remote.address();
    const bool endpoint_v6 = local_.address().is_v6();
    // An IPv6 endpoint can reach IPv4 peers, but not the other way round.
    if (ip.is_unspecified() || remote.port() == 0 || (ip.is_v6() && !endpoint_v6)) {
        return failf("недопустимый адрес: {}", remote);
    }
    // An IPv6 socket names an IPv4 peer by its mapped address, so the connection is created with
    // that form.
    if (endpoint_v6 && ip.is_v4()) {
        remote = SocketAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()),
                               remote.port());
    }
    auto connection = QV_TRY(
        ConnectionCore::create_client(shared_from_this(), config, local_, remote, server_name));
    asio::post(strand_, [self = shared_from_this(), connection] {
        // Shutdown may have run between the check above and this task. Adding the connection then
        // would put it into tables that nobody empties again.
        if (self->shut_down_) {
            connection->abandon(endpoint_closed_error());
            return;
        }
        self->add_live(connection);
        // The IDs are registered before the first flush, so the server's answer finds its
        // connection.
        connection->register_ids();
        connection->flush();
    });
    return connection;
}

void EndpointCore::accept(Waiter<Result<std::shared_ptr<ConnectionCore>>> waiter) {
    // Parking first and serving after covers both cases at once: a connection already queued is
    // handed over immediately, and on a closing endpoint the waiter fails immediately.
    park(accept_waiters_, std::move(waiter), shared_from_this(), strand_);
    serve_accepts();
}

void EndpointCore::serve_accepts() {
    while (!accepted_.empty() && !accept_waiters_.empty()) {
        auto waiter = std::move(accept_waiters_.front());
        accept_waiters_.pop_front();
        // A waiter that has given up returns false. The connection then stays at the front for the
        // next waiter, which is why it is passed without being moved out.
        if (waiter.complete(accepted_.front())) {
            accepted_.pop_front();
        }
    }
    if (closing_) {
        // The queue is emptied before the waiters are completed, so one parked meanwhile does not
        // disturb this loop.
        for (auto& waiter : std::exchange(accept_waiters_, {})) {
            waiter.complete(fail(endpoint_closed_error()));
        }
    }
}

void EndpointCore::incoming_established(const std::shared_ptr<ConnectionCore>& connection) {
    if (closing_) {
        return;
    }
    accepted_.push_back(connection);
    serve_accepts();
}

void EndpointCore::incoming_handshake_failed(const SocketAddress& remote, const Error& error) {
    if (closing_) {
        return;
    }
    // The observer is copied under the lock and called without it, so it may itself set another
    // observer without a deadlock.
    std::function<void(const SocketAddress&, const Error&)> observer;
    {
        std::lock_guard lock(observer_mutex_);
        observer = handshake_failure_observer_;
    }
    if (observer) {
        observer(remote, error);
    }
}

void EndpointCore::closing_started(ConnectionCore* connection) {
    // A weak reference: being on this list must not prolong a connection's life. Past the limit,
    // the connection that began closing first is ended early.
    closing_connections_.push_back(connection->weak_from_this());
    while (closing_connections_.size() > kMaxClosingConnections) {
        // Held here: ending its period may release the connection's last reference.
        const auto first = closing_connections_.front().lock();
        // Removed before abandon, because that may lead to forget, which changes this same list.
        closing_connections_.pop_front();
        if (first) {
            first->abandon(Error("закрытие соединения прервано", ErrorKind::Closed));
        }
    }
}

void EndpointCore::set_handshake_failure_observer(
    std::function<void(const SocketAddress&, const Error&)> observer) {
    std::lock_guard lock(observer_mutex_);
    handshake_failure_observer_ = std::move(observer);
}

void EndpointCore::close_all(uint64_t code, std::string_view reason) {
    // Set before anything is closed: handshakes that end because of this call are then not
    // reported as failures, and no connection is queued for accept.
    closing_ = true;
    // A copy, since closing a connection may remove it from live_ during the loop.
    std::vector<std::shared_ptr<ConnectionCore>> connections;
    for (const auto& [pointer, connection] : live_) {
        connections.push_back(connection);
    }
    for (const auto& connection : connections) {
        connection->close(code, reason);
    }
    // Cleared before the waiters are served, or they would be handed connections that were just
    // closed.
    accepted_.clear();
    serve_accepts();
}

void EndpointCore::shutdown() {
    close_all(0, {});
    // From here on, reading stops and connects still waiting on the strand are abandoned. It comes
    // after close_all, so that connections can first be closed in the ordinary way.
    shut_down_ = true;
    std::vector<std::shared_ptr<ConnectionCore>> connections;
    for (const auto& [pointer, connection] : live_) {
        connections.push_back(connection);
    }
    for (const auto& connection : connections) {
        connection->abandon(endpoint_closed_error());
    }
    // Gives back relay peers still held. For a connection already removed through forget this does
    // nothing.
    for (const auto& connection : connections) {
        remove_live(connection.get());
    }
    // This map owns its connections, so it must be emptied for them to go; the handshake tables
    // hold plain pointers that would otherwise dangle.
    by_cid_.clear();
    handshaking_.clear();
    handshaking_per_address_.clear();
    waiting_.clear();
    closing_connections_.clear();
}

void EndpointCore::register_cid(std::span<const uint8_t> cid,
                                const std::shared_ptr<ConnectionCore>& owner) {
    by_cid_[cid_key(cid)] = owner;
}

void EndpointCore::unregister_cid(std::span<const uint8_t> cid) {
    by_cid_.erase(cid_key(cid));
}

void EndpointCore::forget(ConnectionCore* connection) {
    handshake_over(connection);
    // A connection can be registered under several IDs, so the whole map is searched by owner.
    std::erase_if(by_cid_,
                  [connection](const auto& entry) { return entry.second.get() == connection; });
    std::erase_if(accepted_, [connection](const auto& entry) { return entry.get() == connection; });
    std::erase_if(closing_connections_, [connection](const auto& entry) {
        const auto held = entry.lock();
        return held == nullptr || held.get() == connection;
    });
    // Last, because live_ may hold the final reference: until here the pointer still names a
    // living object.
    remove_live(connection);
}

void EndpointCore::add_live(const std::shared_ptr<ConnectionCore>& connection) {
    live_[connection.get()] = connection;
    // Only a hold that the socket granted is recorded, so remove_live releases exactly those, once
    // each.
    if (is_virtual_address(connection->remote_address()) &&
        socket_->hold_relay_peer(connection->remote_address())) {
        relay_holders_.insert(connection.get());
    }
}

void EndpointCore::remove_live(ConnectionCore* connection) {
    const auto found = live_.find(connection);
    if (found == live_.end()) {
        return;
    }
    // The record goes after the release: the connection may hold the last reference.
    const auto held = found->second;
    live_.erase(found);
    if (relay_holders_.erase(connection) > 0) {
        socket_->release_relay_peer(held->remote_address());
    }
}

}  // namespace quorvane::net::quic
