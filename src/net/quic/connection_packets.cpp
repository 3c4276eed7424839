// The packets of a connection: reading, writing in batches, and its timer.
#include <algorithm>
#include <array>
#include <cstring>

#include <asio/bind_executor.hpp>

#include "common/peer_text.h"
#include "net/quic/connection_core.h"
#include "net/quic/endpoint_core.h"
#include "net/quic/errors.h"

namespace quorvane::net::quic {
namespace {

// A stream with more pieces than this is offered in part; its FIN then waits for a later round,
// because write_packets compares the offered bytes with all that is unsent.
constexpr size_t kMaxVectors = 16;
constexpr size_t kMaxBatchPackets = 64;

}  // namespace

// Gives the address a reply must leave from, without the port. An empty or wildcard local address
// yields nullopt.
SourceIp ConnectionCore::source_of(const ngtcp2_addr& local) {
    if (local.addrlen == 0) {
        return std::nullopt;
    }
    const auto address = from_raw(local.addr, local.addrlen).address();
    // An endpoint on a wildcard address leaves the choice to the system.
    if (address.is_unspecified()) {
        return std::nullopt;
    }
    return address;
}

// Feeds one datagram to the library and turns its verdict into a phase change. Even packets that
// are otherwise ignored while closing or draining refresh last_heard_.
void ConnectionCore::read_packet(const SocketAddress& remote, const SourceIp& to,
                                 std::span<const uint8_t> packet) {
    last_heard_ = now_ts();
    if (phase_ == Phase::Closing) {
        // The peer did not hear our close: it gets it again, after the 1st,
        // 2nd, 4th, 8th... packet, so a stream of its packets is not mirrored.
        ++packets_while_closing_;
        // A power of two shares no bit with its predecessor: 4 & 3 is 0, so the close is repeated,
        // while 6 & 5 is 4, so it is not. The counter is raised first, so 0 is not tested.
        const bool power_of_two = (packets_while_closing_ & (packets_while_closing_ - 1)) == 0;
        if (!close_packet_.empty() && power_of_two) {
            if (auto endpoint = endpoint_.lock()) {
                (void)endpoint->send(
                    Transmit{close_destination_, 0, close_packet_, std::nullopt, close_source_});
            }
        }
        return;
    }
    if (phase_ == Phase::Draining || phase_ == Phase::Closed) {
        return;
    }
    ngtcp2_path path{};
    // A server's path is the address its client dialled; a client's is the
    // endpoint's own, which the system chose the replies' address for.
    RawAddress local = to_raw(server_ && to ? SocketAddress(*to, local_.port()) : local_);
    // The path stores only pointers into these two locals, so both must outlive the read call
    // below.
    RawAddress source = to_raw(remote);
    path.local.addr = local.data();
    path.local.addrlen = local.length;
    path.remote.addr = source.data();
    path.remote.addrlen = source.length;
    ngtcp2_pkt_info info{};
    int rv = 0;
    {
        // The lock covers the library call alone; terminate and fail_with below run without it.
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
        Error error = stateless_reset_ ? peer_reset_error() : peer_close_error(close);
        // The flags and the close reason are stored before terminate, so whoever reacts to the end
        // finds them in place. Only an application close with code 0 counts as ending without
        // error; a transport close does not.
        ended_by_peer_.store(true, std::memory_order_release);
        if (!stateless_reset_ &&
            close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
            close.error_code == 0) {
            peer_closed_without_error_.store(true, std::memory_order_release);
        }
        if (close.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION &&
            close.error_code != 0) {
            std::lock_guard lock(info_mutex_);
            // The reason is a run of bytes with its own length, not a terminated string, and it
            // passes through sanitize_peer_text before it is kept.
            peer_close_reason_ = quorvane::sanitize_peer_text(
                {reinterpret_cast<const char*>(close.reason), close.reasonlen});
        }
        terminate(std::move(error), Phase::Draining);
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        terminate(Error("соединение отброшено", ErrorKind::Closed), Phase::Closed);
        return;
    }
    fail_with(rv);
}

// The library counts in nanoseconds, so 25,000,000 becomes 25,000 microseconds. Relaxed order is
// enough for a figure that guards no other data.
void ConnectionCore::update_rtt() {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    rtt_us_.store(static_cast<int64_t>(stat.smoothed_rtt / 1000), std::memory_order_relaxed);
}

// Does nothing while a batch waits for the socket; the handler set up in send_batch clears that
// flag and calls flush again, so skipped work is picked up there.
void ConnectionCore::flush() {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) {
        return;
    }
    if (waiting_writable_) {
        return;
    }
    write_packets();
}

// A stream with no bytes left still qualifies while its FIN is unsent, since the FIN needs a frame
// of its own.
bool ConnectionCore::can_send(const Stream& stream) {
    return stream.queued && !stream.flow_blocked && !stream.reset && !stream.stopped_by_peer &&
           (stream.sending.has_unsent() || (stream.fin_requested && !stream.fin_sent));
}

// Lets the library fill packets one after another in the endpoint's buffer and sends runs of equal
// size as one batch. The loop ends when the library has nothing to write, a full batch has gone
// out, the socket is full or the library reports a fatal error.
void ConnectionCore::write_packets() {
    auto endpoint = endpoint_.lock();
    if (!endpoint) {
        return;
    }
    std::unique_lock lock(tls_mutex_);
    const ngtcp2_tstamp ts = now_ts();
    const size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const size_t path_max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // A quantum of 12,000 with payloads of 1,200 gives 10 packets. A quantum below one payload
    // divides to 0 and is raised to 1, so progress is still possible.
    const size_t max_packets =
        std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, kMaxBatchPackets);
    std::vector<uint8_t>& packet_buffer = endpoint->send_buffer();
    // Sized for the larger of the two payload limits, because the first packet of a batch may use
    // the whole path maximum.
    packet_buffer.resize(std::max(path_max_payload, max_payload) * max_packets);

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_path_storage batch_path;
    ngtcp2_path_storage_zero(&batch_path);
    ngtcp2_pkt_info info{};
    size_t used = 0;
    size_t packets = 0;
    size_t segment = 0;
    // Counts tries that put no stream bytes into the current packet. Once it reaches the queue
    // length no stream is picked, and the library is asked to finish the packet without one.
    size_t tried_in_packet = 0;
    bool blocked = false;

    // Releases the mutex for the socket call and takes it back before returning, so the loop can
    // go on calling the library. False means that the caller must stop writing.
    auto send_out = [&](size_t bytes) {
        if (bytes == 0) {
            return true;
        }
        lock.unlock();
        const bool sent = send_batch({packet_buffer.data(), bytes}, segment, batch_path.path);
        lock.lock();
        return sent;
    };

    for (;;) {
        Stream* stream = nullptr;
        // Entries that cannot send are dropped from the queue here. Clearing queued lets
        // queue_for_sending add the stream again later.
        while (!send_queue_.empty() && tried_in_packet < send_queue_.size()) {
            Stream* candidate = find_stream(send_queue_.front());
            if (candidate != nullptr && can_send(*candidate)) {
                stream = candidate;
                // A stream of lower priority waits while one of a higher priority has data:
                // a bulk transfer must not hold up the video beside it.
                for (size_t i = 1; i < send_queue_.size(); ++i) {
                    Stream* other = find_stream(send_queue_[i]);
                    if (other != nullptr && other->priority > stream->priority &&
                        can_send(*other)) {
                        // The chosen stream must stand at the front, since account and the error
                        // cases pop the front. With priorities 0, 2, 1, 2 the first 2 is swapped
                        // forward and stays, because an equal priority does not displace it.
                        std::swap(send_queue_.front(), send_queue_[i]);
                        stream = other;
                    }
                }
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
        // MORE lets the library keep a packet open for data of further streams. A stream id of -1
        // offers no stream data.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t stream_id = -1;
        bool offers_fin = false;
        if (stream != nullptr) {
            stream_id = stream->id;
            vector_count = stream->sending.unsent(vectors, offered);
            // FIN may go only with the last byte. With end at 5000 and 3000 sent, 2000 bytes must
            // be offered; if the vectors cover just 1500, it waits.
            offers_fin = stream->fin_requested && !stream->fin_sent &&
                         offered == stream->sending.end() - stream->sending.sent();
            if (offers_fin) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        // Later packets may not exceed the first, because a batch is cut at multiples of one
        // segment size.
        const size_t room = packets == 0 ? path_max_payload : segment;
        ngtcp2_ssize stream_bytes = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
            conn_, &path.path, &info, packet_buffer.data() + used, room, &stream_bytes, flags,
            stream_id, vectors.data(), vector_count, ts);

        // Records what the library accepted. Here -1 means no stream frame was written, while 0 is
        // valid for a bare FIN. A stream with more to send moves to the back, so streams of equal
        // priority take turns.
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
                        // Only flow control sets this flag, and queue_for_sending refuses the
                        // stream as long as it stands.
                        stream->flow_blocked = written == NGTCP2_ERR_STREAM_DATA_BLOCKED;
                        stream->queued = false;
                        send_queue_.pop_front();
                        if (written == NGTCP2_ERR_STREAM_SHUT_WR) {
                            // We neither finished nor reset it: the peer stopped it.
                            note_stopped_by_peer(*stream, std::nullopt);
                        }
                    }
                    continue;
                // The data went into a packet that still has room, so there is nothing to send yet
                // and the loop looks for more.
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
        // Zero means nothing more can be written now; packets already gathered go out after the
        // loop.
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
            // The new packet lies behind the batch just sent, so it moves to the start of the
            // buffer and opens the next batch with its own path and segment size.
            std::memmove(packet_buffer.data(), packet_buffer.data() + used, size);
            used = 0;
            packets = 0;
            ngtcp2_path_copy(&batch_path.path, &path.path);
            segment = size;
        }
        used += size;
        ++packets;
        // Only the last packet of a batch may be short: after 1200 and 1200, a packet of 700
        // closes it. One above max_payload is sent at once, so no others are measured against its
        // size.
        if (packets >= max_packets || size < segment || size > max_payload) {
            // Taken before the counters are reset. Only a full batch ends the loop; a short packet
            // merely starts a new one.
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
    // Tells the library when these packets left, for its pacing. It comes before arm_timer, which
    // reads the resulting expiry.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    lock.unlock();
    update_rtt();
    arm_timer();
}

// Returns false when the endpoint is gone or the socket is full. The destination comes from the
// path the library chose, with remote_ as the fallback.
bool ConnectionCore::send_batch(std::span<const uint8_t> bytes, size_t segment,
                                const ngtcp2_path& path) {
    auto endpoint = endpoint_.lock();
    if (!endpoint) {
        return false;
    }
    const SocketAddress destination =
        path.remote.addrlen > 0 ? from_raw(path.remote.addr, path.remote.addrlen) : remote_;
    Transmit transmit{destination, 0, bytes, std::nullopt, source_of(path.local)};
    // Set only when there is something to cut: 3,100 bytes with segment 1,200 are three packets,
    // while a single packet needs no segment size.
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
    // The bytes lie in the endpoint's send buffer, which later writes reuse, so the waiting batch
    // needs its own copy. The handler points transmit at that copy.
    auto pending = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    endpoint->socket()->async_wait_writable(asio::bind_executor(
        strand_, [self = weak_from_this(), pending, transmit](std::error_code) mutable {
            auto core = self.lock();
            if (!core) {
                return;
            }
            transmit.contents = *pending;
            auto owner = core->endpoint_.lock();
            // The batch gets one retry. If the socket is full again, its packets are left to loss
            // recovery, and the connection only waits to flush anew.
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

// Keeps an existing wait if it fires no later than the new deadline: armed for 100, a deadline of
// 150 changes nothing, while 60 starts a new wait. An early firing is harmless, since on_timer
// looks at the state again.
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
    timer_->wait_until(quorvane::MonotonicInstant(std::chrono::nanoseconds(expiry)),
                       [self = weak_from_this(), expiry](std::error_code error) {
                           auto core = self.lock();
                           // A handler of a replaced wait may still run; its captured expiry no
                           // longer matches and it stops here.
                           if (!core || error || core->timer_deadline_ != expiry) {
                               return;
                           }
                           // Cleared before on_timer, or arm_timer would take the spent deadline
                           // for a wait still running and set none.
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
        // A wait armed for an earlier library deadline can fire before the closing period is over;
        // it is then armed again for the rest.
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
        // The phase is read before terminate changes it, so the error can tell a failed handshake
        // from a peer gone silent later.
        terminate(silent_peer_error(phase_ == Phase::Handshaking), Phase::Closed);
        return;
    }
    if (rv != 0) {
        fail_with(rv);
        return;
    }
    // Handling the expiry only updates the library's state; the packets that fall due are written
    // by this flush.
    flush();
}

}  // namespace quorvane::net::quic
