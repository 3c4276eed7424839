/*
 * Carries datagrams for one server over a TCP stream. open_tunnel dials under a time limit, writes
 * the greeting, registers a channel with the socket and detaches run_tunnel. That task runs two
 * loops on the same stream: one cuts incoming bytes into datagrams with TunnelFrameReader, the
 * other packs queued datagrams into frames. Whichever loop finishes first ends the tunnel, and the
 * task then unregisters it and closes the stream.
 */
#include "net/tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/runtime/channel.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/timer_clock.h"
#include "common/system_error.h"

namespace quorvane::net {

namespace {

constexpr std::string_view kLogTarget = "quorvane_net::tunnel";
constexpr size_t kBufferSize = 64 * 1024;

using DatagramReceiver = quorvane::Receiver<std::vector<uint8_t>>;

Error io_error(const std::error_code& error) {
    return Error(quorvane::os_error_text(error), ErrorKind::Io);
}

// TCP to socket; ends only with an error.
asio::awaitable<Status> receive_direction(TunnelStream& stream, QuorSocket& socket,
                                          SocketAddress server) {
    std::vector<uint8_t> buffer(kBufferSize);
    TunnelFrameReader reader;
    // Bound once to `server`, since the frames themselves carry no address.
    const TunnelFrameReader::Deliver deliver = [&](std::vector<uint8_t> datagram) {
        socket.deliver_tunnel_datagram(server, std::move(datagram));
    };
    for (;;) {
        const auto read = co_await stream.read_some(buffer);
        // The reader words this error, because only it knows whether the stream stopped inside a
        // datagram.
        if (read.error == asio::error::eof) {
            co_return fail(reader.end_of_stream());
        }
        if (read.error) {
            co_return fail(io_error(read.error));
        }
        auto fed = reader.feed(std::span(buffer).first(read.count), deliver);
        if (!fed) {
            co_return fed;
        }
    }
}

// Adds `datagram` to the batch, or drops it with a debug line when no frame can carry it.
void add_to_batch(std::vector<uint8_t>& batch, const std::vector<uint8_t>& datagram,
                  const SocketAddress& server) {
    if (!append_tunnel_frame(batch, datagram)) {
        quorvane::log_debug(kLogTarget, "туннель {}: датаграмма из {} байт не помещается в кадр",
                            server, datagram.size());
    }
}

// Socket to TCP; ends without error once the channel is closed and empty.
asio::awaitable<Status> send_direction(TunnelStream& stream, DatagramReceiver& outgoing,
                                       SocketAddress server) {
    std::vector<uint8_t> batch;
    batch.reserve(kBufferSize);
    for (;;) {
        auto first = co_await outgoing.recv();
        if (!first) {
            co_return Status{};
        }
        batch.clear();
        add_to_batch(batch, *first, server);
        // Only datagrams already queued join the batch, so a lone one is not held back. The limit
        // is tested before each addition: a batch of 61439 bytes may still take a frame of 65537,
        // and the vector then grows past its reserve.
        while (batch.size() <= kTunnelBatchFill) {
            auto next = outgoing.try_recv();
            // Empty or closed, the channel ends only this batch, which is still written; the next
            // recv() notices a closed one.
            if (!next || !*next) {
                break;
            }
            add_to_batch(batch, **next, server);
        }
        // Happens when each datagram taken was dropped, which leaves nothing to write.
        if (batch.empty()) {
            continue;
        }
        if (const auto error = co_await stream.write_all(batch)) {
            co_return fail(io_error(error));
        }
    }
}

// The stream, channel and socket are held by value because both directions only borrow them by
// reference.
asio::awaitable<void> run_tunnel(std::unique_ptr<TunnelStream> stream, DatagramReceiver outgoing,
                                 std::shared_ptr<QuorSocket> socket, SocketAddress server,
                                 uint64_t number) {
    auto ended = co_await quorvane::select(receive_direction(*stream, *socket, server),
                                           send_direction(*stream, outgoing, server));
    if (ended.index() == 0) {
        const auto& status = std::get<0>(ended);
        if (!status) {
            quorvane::log_debug(kLogTarget, "туннель {}: {}", server, status.error().full());
        }
    }
    socket->remove_tunnel(server, number);
    stream->close();
}

}  // namespace

// A state machine whose position survives between calls. Fed 00 03 61 62 and later 63, it reads
// length 3, stores two bytes, returns, then completes the datagram and delivers it. One call may
// also deliver several datagrams.
Status TunnelFrameReader::feed(std::span<const uint8_t> bytes, const Deliver& deliver) {
    while (!bytes.empty()) {
        if (!in_datagram_) {
            length_bytes_[length_have_++] = bytes.front();
            bytes = bytes.subspan(1);
            if (length_have_ < length_bytes_.size()) {
                continue;
            }
            length_have_ = 0;
            const size_t length = (size_t{length_bytes_[0]} << 8) | length_bytes_[1];
            if (length == 0) {
                return fail("пустой кадр");
            }
            datagram_.assign(length, 0);
            datagram_have_ = 0;
            in_datagram_ = true;
            continue;
        }
        // Takes no more than the current datagram lacks, so the bytes of the next frame stay in
        // `bytes` for another pass.
        const size_t take = std::min(bytes.size(), datagram_.size() - datagram_have_);
        std::memcpy(datagram_.data() + datagram_have_, bytes.data(), take);
        datagram_have_ += take;
        bytes = bytes.subspan(take);
        if (datagram_have_ == datagram_.size()) {
            in_datagram_ = false;
            // The state is already back to reading a length when the callback runs, and the
            // callback receives the buffer itself, leaving an empty one here.
            deliver(std::exchange(datagram_, {}));
        }
    }
    return {};
}

Error TunnelFrameReader::end_of_stream() const {
    return Error(in_datagram_ ? "early eof" : "unexpected end of file", ErrorKind::Io);
}

bool append_tunnel_frame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
    if (datagram.empty() || datagram.size() > kTunnelFrameMax) {
        return false;
    }
    // High byte first: a datagram of 300 bytes is preceded by 01 2C.
    out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    out.push_back(static_cast<uint8_t>(datagram.size() & 0xFF));
    out.insert(out.end(), datagram.begin(), datagram.end());
    return true;
}

asio::awaitable<Status> open_tunnel(std::shared_ptr<QuorSocket> socket, SocketAddress server,
                                    std::chrono::milliseconds connect_limit,
                                    const quorvane::TimerClock& clock, const StreamDialer& dialer) {
    auto executor = co_await asio::this_coro::executor;
    auto connected = co_await quorvane::select(dialer.connect(server),
                                               quorvane::sleep_for(clock, connect_limit));
    if (connected.index() == 1) {
        co_return quorvane::failf("сервер {} не отвечает и по TCP", server);
    }
    auto& dialed = std::get<0>(connected);
    if (dialed.error) {
        co_return fail(
            io_error(dialed.error).context(fmt::format("TCP до {}", server), ErrorKind::Io));
    }
    auto stream = std::move(dialed.stream);
    const std::span greeting(reinterpret_cast<const uint8_t*>(kTunnelGreeting.data()),
                             kTunnelGreeting.size());
    // Written before the task exists, so no frame can precede the greeting; a failure here leaves
    // nothing registered.
    if (const auto error = co_await stream->write_all(greeting)) {
        co_return fail(io_error(error));
    }
    auto [sender, receiver] = quorvane::make_unbounded_channel<std::vector<uint8_t>>();
    // Must come before the spawn, as the task needs this number to unregister. Datagrams sent
    // meanwhile wait in the unbounded channel.
    const uint64_t number = socket->register_tunnel(server, std::move(sender));
    quorvane::spawn(executor, run_tunnel(std::move(stream), std::move(receiver), std::move(socket),
                                         server, number))
        .detach();
    co_return Status{};
}

}  // namespace quorvane::net
