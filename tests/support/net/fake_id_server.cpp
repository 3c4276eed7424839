/*
 * Runs a rendezvous server inside a test: it registers hosts under IDs, answers viewers' requests,
 * relays datagrams between the two and carries QUIC over TCP tunnels. Incoming UDP passes through
 * RelayingTransport, which keeps relayed datagrams for itself and hands the rest to the QUIC
 * endpoint; each accepted connection then gets one task that answers its requests and one that
 * records its end. A tunnel unwraps TCP frames into a UDP socket of its own aimed at that same
 * endpoint, so tunnelled clients take the ordinary path from there. Everything meets in State,
 * where tunnel work is serialised by a strand and the books by a mutex that is not recursive and
 * must not be held across a co_await. The start function must fix the QUIC address before tunnels
 * are accepted, and the destructor ends the tasks before it closes the tunnels.
 */
#include "support/net/fake_id_server.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/task.h"
#include "common/runtime/timeout.h"
#include "net/datagram.h"
#include "net/device_key.h"
#include "net/socket_address.h"
#include "net/tunnel.h"
#include "net/udp_io.h"
#include "net/wol/mac.h"
#include "net/wol/relay_wake.h"
#include "net/wol/wake_client.h"
#include "net/wol/wake_messages.h"
#include "proto/frames.h"
#include "support/eventually.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::test {

using asio::ip::tcp;
using asio::ip::udp;
using quorvane::proto::Bytes;
using quorvane::proto::HostRoutes;
using quorvane::proto::HostStatus;
using quorvane::proto::RelayRoute;
using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

// Shared by shared_ptr between the server object and its coroutines, so it outlives whichever ends
// first. The tunnel lists and their write queues are used on the strand, the books further down
// need the mutex, and the atomics can be switched or read from the test without either.
struct FakeIdServer::State {
    // The server end of one tunnel. What goes to the client passes through
    // one queue, so relayed answers and bytes from the test never interleave.
    struct Tunnel {
        explicit Tunnel(tcp::socket tcp) : socket(std::move(tcp)) {}
        struct Outgoing {
            std::vector<uint8_t> bytes;
            // Once these bytes are written the sending side is shut down, and whatever was queued
            // behind them is dropped.
            bool then_close = false;
        };
        tcp::socket socket;
        std::deque<Outgoing> outgoing;
        // True while a write_out coroutine is running for this tunnel. It keeps a second one from
        // starting, since two async_write calls on one socket at once could mix their bytes.
        bool writing = false;
    };

    // A host's live registration: what it said, and the queue of what is pushed to it.
    struct Host {
        uint64_t id = 0;
        Connection connection;
        SocketAddress source;
        SocketAddress public_addr;
        std::vector<SocketAddress> addrs;
        // Feeds write_pushes, the only writer of the host's stream. Anyone who wants to tell the
        // host something queues it here instead of writing to the stream.
        quorvane::UnboundedSender<RvServerMessage> out;
        std::vector<RelayRoute> routes;
        // Cleared by forget() while the connection stays open, so a host can look offline to
        // viewers and still be registered.
        bool online = true;
        Bytes key;
        std::vector<std::pair<Bytes, std::string>> neighbours;
        // Wake jobs handed to this host and not yet answered, by job number. note_host_message
        // completes an entry when the matching WakeJobDone arrives.
        std::map<uint64_t, quorvane::OneshotSender<quorvane::proto::WakeJobResult>> jobs;
    };
    struct ScriptEntry {
        // The index of the request's alternative in the message variant; empty matches a first
        // request of any kind.
        std::optional<size_t> kind;
        ConnectionScript script = ConnectionScript::Answer;
        std::chrono::milliseconds delay{};
        // Uses left; empty means no limit. An entry that reaches 0 stays in the list and is
        // skipped.
        std::optional<int> times;
    };
    // The two ends of a relay channel, as the server's socket sees them.
    struct RelayChannel {
        SocketAddress viewer;
        SocketAddress host;
    };

    // Both acceptors are built on the strand, so accepting, serving and stopping tunnels do not
    // run at the same time as one another.
    State(asio::any_io_executor executor, FakeIdServerOptions server_options)
        : strand(asio::make_strand(executor)),
          acceptor(strand),
          same_port_acceptor(strand),
          options(server_options),
          next_id(server_options.first_id) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    tcp::acceptor same_port_acceptor;
    // Where each tunnel's UDP socket connects. It is written once in start, before the accept
    // coroutines are launched, and is read without a lock after that.
    udp::endpoint quic_address;
    // Every accepted connection, and those that greeted correctly.
    std::vector<std::weak_ptr<Tunnel>> connections;
    // Set on the strand when the server stops: a connection accepted after that is closed at
    // once, as a stopped server process leaves none open.
    bool tunnels_closed = false;
    // Held weakly: a tunnel lives as long as the coroutines that serve it, and a finished one
    // simply fails to lock.
    std::vector<std::weak_ptr<Tunnel>> tunnels;
    std::atomic<int> opened{0};
    std::atomic<int> connected{0};
    std::atomic<int> refused{0};
    std::atomic<uint64_t> tunnel_datagrams{0};
    std::atomic<bool> relay{true};
    std::atomic<bool> udp_open{true};
    std::atomic<bool> direct{true};
    std::atomic<uint64_t> relayed{0};

    // The conversation's books, touched from the server's tasks and from the test.
    const FakeIdServerOptions options;
    mutable std::mutex mutex;
    // Entries outlive the registration, which is how a host that comes back with the same key gets
    // its old ID again.
    std::map<Bytes, uint64_t> ids_by_key;
    uint64_t next_id;
    std::map<uint64_t, std::shared_ptr<Host>> hosts;
    // Searched in the order they were added; the first entry that fits wins.
    std::vector<ScriptEntry> scripts;
    // Fixed replies by request kind. One set here takes the place of the server's own handling,
    // registration and AutoWake included.
    std::map<size_t, RvServerMessage> answers;
    std::vector<SocketAddress> relay_servers;
    std::vector<ReceivedMessage> received;
    std::vector<ClosedConnection> closed;
    uint64_t connection_count = 0;
    // Filled by connect_answer, one new channel for each successful Connect, and read for each
    // relayed datagram.
    std::map<uint32_t, RelayChannel> channels;
    uint32_t next_channel = 1;
    uint64_t next_session = 1;
    uint64_t next_job = 1;
    // The UDP sources of tunnels and the 241.0.0.0/8 addresses that stand for them.
    std::map<SocketAddress, SocketAddress> tunnel_sources;
    // Handles of the QUIC side's tasks, kept so that the destructor can abort and join them.
    // Tunnel coroutines are detached and end when their sockets close.
    std::vector<quorvane::TaskHandle<void>> tasks;
    bool stopping = false;
};

namespace {

using Ec = std::error_code;
using TunnelConnection = FakeIdServer::State::Tunnel;
// Makes an awaited operation store its failure in `error` instead of throwing. A success clears
// the variable, so it always describes the latest operation.
auto redirect(Ec& error) {
    return asio::redirect_error(asio::use_awaitable, error);
}

// Drains the queue one item at a time, including items added while a write is in progress. It runs
// on the strand, started by queue_write when no other writer is active.
asio::awaitable<void> write_out(std::shared_ptr<TunnelConnection> tunnel) {
    while (!tunnel->outgoing.empty()) {
        // The item is moved into the coroutine's frame before the wait, so its bytes stay in place
        // while queue_write pushes more behind it.
        auto next = std::move(tunnel->outgoing.front());
        tunnel->outgoing.pop_front();
        Ec error;
        co_await asio::async_write(tunnel->socket, asio::buffer(next.bytes), redirect(error));
        if (error || next.then_close) {
            // The client sees the end of the stream even while its own
            // datagrams are still arriving.
            tunnel->socket.shutdown(tcp::socket::shutdown_send, error);
            // Emptying the queue is what ends the loop here, both after a failed write and after a
            // requested close.
            tunnel->outgoing.clear();
        }
    }
    // Nothing suspends between finding the queue empty and this line, so on the strand no item can
    // be queued in between and left without a writer.
    tunnel->writing = false;
}

// On the strand.
void queue_write(const asio::strand<asio::any_io_executor>& strand,
                 const std::shared_ptr<TunnelConnection>& tunnel, std::vector<uint8_t> bytes,
                 bool then_close) {
    tunnel->outgoing.push_back({std::move(bytes), then_close});
    // With a writer already running the item only joins the queue. For three quick calls the first
    // starts write_out and the other two are picked up by its loop.
    if (!tunnel->writing) {
        tunnel->writing = true;
        asio::co_spawn(strand, write_out(tunnel), asio::detached);
    }
}

// UDP answers of the QUIC endpoint, back into the tunnel as frames.
asio::awaitable<void> relay_answers(std::shared_ptr<FakeIdServer::State> state,
                                    std::shared_ptr<TunnelConnection> tunnel,
                                    std::shared_ptr<udp::socket> udp_socket) {
    std::vector<uint8_t> datagram(kTunnelFrameMax);
    for (;;) {
        Ec error;
        const size_t got =
            co_await udp_socket->async_receive(asio::buffer(datagram), redirect(error));
        // This is also the normal end: serve_tunnel closes the UDP socket when the tunnel is over,
        // which makes the pending receive fail.
        if (error) {
            break;
        }
        std::vector<uint8_t> frame;
        append_tunnel_frame(frame, std::span(datagram).first(got));
        queue_write(state->strand, tunnel, std::move(frame), false);
    }
}

// Serves one tunnel from greeting to close. After the greeting each frame is a two-byte length and
// that many bytes, sent on as one UDP datagram; relay_answers carries the other direction at the
// same time. The coroutine holds the tunnel and the state, so both last until it returns.
asio::awaitable<void> serve_tunnel(std::shared_ptr<FakeIdServer::State> state,
                                   std::shared_ptr<TunnelConnection> tunnel) {
    auto& tcp_socket = tunnel->socket;
    std::array<char, 4> greeting{};
    Ec error;
    co_await asio::async_read(tcp_socket, asio::buffer(greeting), redirect(error));
    // A client that hangs up before four bytes counts as refused, the same as one that sends a
    // wrong greeting.
    if (error || std::string_view(greeting.data(), greeting.size()) != kTunnelGreeting) {
        ++state->refused;
        tcp_socket.close(error);
        co_return;
    }
    ++state->opened;
    ++state->connected;
    state->tunnels.push_back(tunnel);
    // Each tunnel has its own UDP socket, so the QUIC endpoint sees a separate peer per tunnel and
    // its answers come back to the right one.
    auto udp_socket = std::make_shared<udp::socket>(state->strand, udp::v4());
    // Connecting also settles the socket's local address, which the next line reads to know how
    // this tunnel will look to the endpoint.
    udp_socket->connect(state->quic_address, error);
    if (const auto source = udp_socket->local_endpoint(error); !error) {
        // The source is entered before the first datagram is forwarded. Otherwise
        // RelayingTransport would not recognise it and, with UDP switched off, would drop the
        // tunnel's traffic.
        std::lock_guard lock(state->mutex);
        const auto number = static_cast<uint32_t>(state->tunnel_sources.size() + 1);
        state->tunnel_sources[SocketAddress(source.address(), source.port())] =
            SocketAddress(asio::ip::address_v4((241u << 24) | (number & 0xFFFFFF)), source.port());
    }
    asio::co_spawn(state->strand, relay_answers(state, tunnel, udp_socket), asio::detached);
    std::vector<uint8_t> datagram;
    for (;;) {
        std::array<uint8_t, 2> header{};
        co_await asio::async_read(tcp_socket, asio::buffer(header), redirect(error));
        // Big endian: the bytes 01 2C announce a datagram of 300 bytes.
        const size_t length = (size_t{header[0]} << 8) | header[1];
        // A zero length ends the tunnel too, but leaves `error` clear, and the check after the
        // loop relies on that difference.
        if (error || length == 0) {
            break;
        }
        datagram.resize(length);
        co_await asio::async_read(tcp_socket, asio::buffer(datagram), redirect(error));
        if (error) {
            break;
        }
        // Counted before the relay switch is looked at, so a test can see that datagrams arrived
        // even while they are being swallowed.
        ++state->tunnel_datagrams;
        if (state->relay) {
            udp_socket->send(asio::buffer(datagram), 0, error);
        }
    }
    // No error here means the loop stopped at a zero length, which counts as a refusal. A client
    // that just closed leaves an end-of-file error and is not counted.
    if (!error) {
        ++state->refused;
    }
    // Ends relay_answers, whose receive is still pending on this socket.
    udp_socket->close(error);
    tcp_socket.close(error);
    --state->connected;
}

// Serves either acceptor until it is closed. The acceptor is a member of the state, so the shared
// pointer held here keeps the reference valid.
asio::awaitable<void> accept_tunnels(std::shared_ptr<FakeIdServer::State> state,
                                     tcp::acceptor& acceptor) {
    for (;;) {
        auto tunnel = std::make_shared<TunnelConnection>(tcp::socket(state->strand));
        Ec error;
        co_await acceptor.async_accept(tunnel->socket, redirect(error));
        if (error) {
            co_return;
        }
        // An accept can complete just before the destructor closes the acceptor and be resumed
        // only afterwards. Its socket missed the destructor's sweep, so it is closed here.
        if (state->tunnels_closed) {
            tunnel->socket.close(error);
            co_return;
        }
        // Recorded before the greeting, so that stopping the server also closes connections that
        // never sent one.
        state->connections.push_back(tunnel);
        asio::co_spawn(state->strand, serve_tunnel(state, tunnel), asio::detached);
    }
}

using State = FakeIdServer::State;
using Host = FakeIdServer::State::Host;

// The UDP socket under the server's QUIC endpoint. Relayed datagrams (00 02 and a channel)
// are passed to the other end of their channel here and never reach QUIC; while UDP is
// switched off, only datagrams from the server's own tunnels get through.
class RelayingTransport final : public DatagramTransport {
  public:
    // The state is held weakly, so the endpoint does not keep it alive. Once it is gone, keep()
    // drops whatever still arrives.
    RelayingTransport(std::unique_ptr<UdpIo> inner, std::weak_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    std::error_code try_send(const Transmit& transmit) override {
        return inner_->try_send(transmit);
    }
    // Filters a batch in place: datagrams that QUIC may see are moved to the front and the count
    // is cut to match. If the whole batch was consumed here it reads again, so the caller does not
    // get an empty result merely because of the filtering.
    RecvOutcome try_recv(std::span<const std::span<uint8_t>> buffers,
                         std::span<RecvMeta> meta) override {
        for (;;) {
            RecvOutcome outcome = inner_->try_recv(buffers, meta);
            if (outcome.error || outcome.count == 0) {
                return outcome;
            }
            size_t kept = 0;
            for (size_t i = 0; i < outcome.count; ++i) {
                if (!keep(buffers[i].first(meta[i].length), meta[i])) {
                    continue;
                }
                // With three datagrams of which the middle one is relayed, `kept` is 1 when i
                // reaches 2, so the third is copied into buffer 1 and the count becomes 2. The
                // copy needs buffers[kept] to be at least as long as the datagram moved into it.
                if (kept != i) {
                    std::memcpy(buffers[kept].data(), buffers[i].data(), meta[i].length);
                    meta[kept] = meta[i];
                }
                ++kept;
            }
            if (kept > 0) {
                outcome.count = kept;
                return outcome;
            }
        }
    }
    void async_wait(Wait wait, std::move_only_function<void(std::error_code)> handler) override {
        inner_->async_wait(wait, std::move(handler));
    }
    asio::any_io_executor executor() override { return inner_->executor(); }
    Result<SocketAddress> local_addr() const override { return inner_->local_addr(); }
    size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
    // keep() reads one relay header per buffer, so a buffer must not hold several datagrams joined
    // together. It goes with the receive offload being switched off in start.
    size_t max_receive_segments() const override { return 1; }
    bool may_fragment() const override { return inner_->may_fragment(); }
    std::string debug_text() const override { return inner_->debug_text(); }

  private:
    // False for a datagram that QUIC must not see.
    bool keep(std::span<const uint8_t> datagram, const RecvMeta& meta) {
        // Decides under the mutex and sends after releasing it. Three things can happen: the
        // datagram goes to QUIC (true), is passed to the other end of its channel, or is dropped
        // (both false).
        auto state = state_.lock();
        if (!state) {
            return false;
        }
        std::optional<SocketAddress> forward_to;
        {
            std::lock_guard lock(state->mutex);
            const bool from_tunnel = state->tunnel_sources.contains(meta.source);
            if (!from_tunnel && !state->udp_open) {
                return false;
            }
            // Noted for ordinary QUIC packets as well, so the address an end dialled is usually
            // known before the first datagram has to be relayed to it.
            if (meta.destination_ip) {
                dialled_[meta.source] = *meta.destination_ip;
            }
            // QUIC version 1 sets the 0x40 bit in the first byte of its packets, so a leading zero
            // byte tells a relayed datagram from a QUIC one.
            if (datagram.size() < kRelayHeaderLength || datagram[0] != 0 ||
                datagram[1] != kRelayedKind) {
                return true;
            }
            // The channel is big endian after the two marker bytes: 00 02 00 00 00 07 belongs to
            // channel 7.
            const uint32_t channel = (uint32_t{datagram[2]} << 24) | (uint32_t{datagram[3]} << 16) |
                                     (uint32_t{datagram[4]} << 8) | datagram[5];
            // The sender has to be one of the channel's two recorded ends. An unknown channel or a
            // foreign source leaves `forward_to` empty, and the datagram is dropped.
            if (auto found = state->channels.find(channel); found != state->channels.end()) {
                if (meta.source == found->second.viewer) {
                    forward_to = found->second.host;
                } else if (meta.source == found->second.host) {
                    forward_to = found->second.viewer;
                }
            }
        }
        if (forward_to) {
            Transmit transmit;
            transmit.destination = *forward_to;
            // Forwarded whole, header included, so the receiving end can read the channel as well.
            transmit.contents = datagram;
            // From the address that end dialled, as a relay on several addresses answers.
            {
                std::lock_guard lock(state->mutex);
                if (auto dialled = dialled_.find(*forward_to); dialled != dialled_.end()) {
                    transmit.source_ip = dialled->second;
                }
            }
            // try_send returns an error code, so a false value means success. A failed send is not
            // retried or counted, as with any lost datagram.
            if (!inner_->try_send(transmit)) {
                ++state->relayed;
            }
        }
        // Whatever has the relay header stays away from QUIC, whether or not it could be
        // forwarded.
        return false;
    }

    std::unique_ptr<UdpIo> inner_;
    std::weak_ptr<State> state_;
    // The address each peer sent its datagrams to (under the state's mutex).
    std::unordered_map<SocketAddress, asio::ip::address, SocketAddressHash> dialled_;
};

// Stores a task's handle for the destructor, dropping those of finished tasks on the way so that
// the list does not grow with every past connection.
void keep_task(State& state, quorvane::TaskHandle<void> task) {
    std::lock_guard lock(state.mutex);
    if (state.stopping) {
        return;  // dropping the handle cancels the task
    }
    std::erase_if(state.tasks, [](const auto& handle) { return handle.is_finished(); });
    state.tasks.push_back(std::move(task));
}

// What a peer's address looks like to others: its tunnel's stand-in when it came through one,
// and, while direct paths are hidden, a loopback address and port where nothing listens, so a
// peer's datagrams to it reach no one (as from behind a NAT that keeps its mappings closed).
SocketAddress shown_address(const State& state, const SocketAddress& source) {
    if (auto found = state.tunnel_sources.find(source); found != state.tunnel_sources.end()) {
        return found->second;
    }
    if (!state.direct) {
        return SocketAddress(asio::ip::make_address_v4("127.0.0.254"), 9);
    }
    return source;
}

// The script for a connection whose first request is of `kind`, consuming one use of it.
State::ScriptEntry take_script(State& state, size_t kind) {
    // Returns a copy. An entry with `times` 2 serves two matching connections; the third goes on
    // to the next entry that fits.
    std::lock_guard lock(state.mutex);
    for (auto& entry : state.scripts) {
        if ((entry.kind && *entry.kind != kind) || (entry.times && *entry.times <= 0)) {
            continue;
        }
        if (entry.times) {
            --*entry.times;
        }
        return entry;
    }
    // An empty entry has the script Answer, the normal behaviour.
    return {};
}

// Pairs a viewer with a host: it opens a relay channel between their real UDP sources, pushes
// Incoming to the host and returns the Target for the viewer. Takes the mutex itself, so it must
// be called without it.
RvServerMessage connect_answer(State& state, const Connection& connection,
                               const RvClientMessage::Connect& request) {
    std::lock_guard lock(state.mutex);
    auto found = state.hosts.find(request.id);
    // A host marked offline by forget() is refused here even though its connection is still open.
    if (found == state.hosts.end() || !found->second->online) {
        return RvServerMessage::Error{"компьютер не в сети"};
    }
    Host& host = *found->second;
    const uint32_t channel = state.next_channel++;
    const uint64_t session = state.next_session++;
    const SocketAddress viewer = connection.remote_address();
    // Uses host.source and not the shown address, because RelayingTransport compares the real
    // source of each datagram with these two.
    state.channels[channel] = State::RelayChannel{viewer, host.source};
    (void)host.out.send(RvServerMessage::Incoming{session, shown_address(state, viewer), channel});
    RvServerMessage::Target target;
    // With direct paths hidden the viewer gets no host addresses at all and is left with the relay
    // channel.
    if (state.direct) {
        target.host_addrs = host.addrs;
        // A virtual address is not one a viewer could send to, so it is left out of the list.
        if (!is_virtual_address(host.public_addr)) {
            target.host_addrs.push_back(host.public_addr);
        }
    }
    target.relay_channel = channel;
    return target;
}

// A relay's answer to RelayWake: the packets go out only for a request authenticated under
// its key, and the confirmation is authenticated the same way.
RvServerMessage relay_answer(const State& state, const Connection& connection,
                             const RvClientMessage::RelayWake& request) {
    // answer() calls this with the mutex held, so neither this function nor the relay_send
    // callback may take it; std::mutex is not recursive and the call would hang.
    if (!state.options.relay_key) {
        return RvServerMessage::Error{"пробуждение через посредника не настроено"};
    }
    // The tagged data covers the connection and the MAC, and the last argument is false for the
    // request and true for the confirmation, so the two are computed over separately marked data.
    const auto data = quorvane::net::wol::relay_auth_data(connection, request.mac, false);
    if (!data) {
        return RvServerMessage::Error{data.error().message()};
    }
    const auto expected = quorvane::net::wol::relay_tag(*state.options.relay_key, *data);
    if (!quorvane::net::wol::same_bytes(request.auth, expected)) {
        return RvServerMessage::Error{"Неверный ключ или MAC для этого посредника"};
    }
    // A relay_send given in the options replaces the real magic packet, so a test can observe the
    // wake without sending anything.
    const auto sent = state.options.relay_send ? state.options.relay_send(request.mac)
                                               : quorvane::net::wol::send_magic_packet(
                                                     request.mac, state.options.relay_destination,
                                                     asio::ip::address_v4::any());
    if (!sent) {
        return RvServerMessage::Error{sent.error().message()};
    }
    const auto confirmation = quorvane::net::wol::relay_auth_data(connection, request.mac, true);
    return RvServerMessage::WakeSent{
        quorvane::net::wol::relay_tag(*state.options.relay_key, *confirmation)};
}

// The server's own answer to a request on a connection that is not a registration.
RvServerMessage answer(State& state, const Connection& connection, const RvClientMessage& request) {
    // Looks for a fixed reply first and otherwise answers from the books. Register and AutoWake
    // without a fixed reply do not come here, since serve_connection handles them itself.
    const size_t kind = request.value.index();
    {
        std::lock_guard lock(state.mutex);
        if (auto found = state.answers.find(kind); found != state.answers.end()) {
            return found->second;
        }
    }
    // Must come before the lock below, because connect_answer takes the same mutex.
    if (const auto* connect = std::get_if<RvClientMessage::Connect>(&request.value)) {
        return connect_answer(state, connection, *connect);
    }
    std::lock_guard lock(state.mutex);
    // Reads the hosts map, so it is used only under the lock above. An ID that was never
    // registered is reported as offline, not as an error.
    auto status_of = [&](uint64_t id) {
        auto found = state.hosts.find(id);
        return HostStatus{id, found != state.hosts.end() && found->second->online, std::nullopt};
    };
    if (const auto* status = std::get_if<RvClientMessage::GetStatus>(&request.value)) {
        RvServerMessage::Status out;
        for (const uint64_t id : status->ids) {
            out.hosts.push_back(status_of(id));
        }
        return out;
    }
    if (const auto* routes = std::get_if<RvClientMessage::GetRoutes>(&request.value)) {
        if (!state.options.routes) {
            return RvServerMessage::Error{"маршруты не поддерживаются"};
        }
        RvServerMessage::Routes out;
        for (const uint64_t id : routes->ids) {
            HostRoutes host{status_of(id), {}};
            // An unknown ID still gets an entry, with an empty list of routes, so the reply has
            // one entry per requested ID in the order asked.
            if (auto found = state.hosts.find(id); found != state.hosts.end()) {
                host.routes = found->second->routes;
            }
            out.hosts.push_back(std::move(host));
        }
        return out;
    }
    if (std::holds_alternative<RvClientMessage::GetRelayServers>(request.value)) {
        return RvServerMessage::RelayServers{state.relay_servers};
    }
    if (const auto* helpers = std::get_if<RvClientMessage::GetWakeHelpers>(&request.value)) {
        RvServerMessage::WakeHelpers out;
        // A helper is a host whose last WakeNeighbours report holds exactly this pair of target
        // and MAC. The online flag plays no part.
        for (const auto& [id, host] : state.hosts) {
            const auto wanted = std::make_pair(helpers->target, helpers->mac);
            if (std::find(host->neighbours.begin(), host->neighbours.end(), wanted) !=
                host->neighbours.end()) {
                out.helpers.push_back({id, host->key});
            }
        }
        return out;
    }
    if (const auto* relay = std::get_if<RvClientMessage::RelayWake>(&request.value)) {
        return relay_answer(state, connection, *relay);
    }
    if (std::holds_alternative<RvClientMessage::GetWakeSupport>(request.value)) {
        if (!state.options.wake) {
            return RvServerMessage::Error{"пробуждение не поддерживается"};
        }
        return RvServerMessage::WakeSupport{};
    }
    // Reached by any request without a branch above, for example a host's message sent on a
    // connection that never registered.
    return RvServerMessage::Error{"неожиданный запрос"};
}

// Lets serve_connection see whether a fixed reply should replace its special handling of Register
// and AutoWake.
bool has_answer(State& state, size_t kind) {
    std::lock_guard lock(state.mutex);
    return state.answers.contains(kind);
}

// Called as soon as a message is read, before scripts or answers apply, so a refused or ignored
// request still appears among those received.
void record(State& state, uint64_t connection, const RvClientMessage& message) {
    std::lock_guard lock(state.mutex);
    state.received.push_back({connection, message});
}

// Owns the sending half of a host's stream and writes the queued messages one after another. It
// ends when the channel yields nothing more or a write fails.
asio::awaitable<void> write_pushes(SendStream send, quorvane::Receiver<RvServerMessage> pushes) {
    for (;;) {
        auto next = co_await pushes.recv();
        if (!next) {
            co_return;
        }
        auto writing = quorvane::proto::write_rv_server_message(send, *next);
        auto written = co_await std::move(writing);
        if (!written) {
            co_return;
        }
    }
}

// Applies one message from a registered host to the books. Replies go through the host's queue,
// not to the stream, because write_pushes owns the sending half.
void note_host_message(State& state, Host& host, const RvClientMessage& message) {
    std::lock_guard lock(state.mutex);
    if (const auto* routes = std::get_if<RvClientMessage::AnnounceRoutes>(&message.value)) {
        host.routes = routes->routes;
    } else if (std::holds_alternative<RvClientMessage::GetRelayServers>(message.value)) {
        (void)host.out.send(RvServerMessage::RelayServers{state.relay_servers});
    } else if (const auto* neighbours =
                   std::get_if<RvClientMessage::WakeNeighbours>(&message.value)) {
        // Each report replaces the previous one completely.
        host.neighbours = neighbours->neighbours;
    } else if (const auto* done = std::get_if<RvClientMessage::WakeJobDone>(&message.value)) {
        // A job number that is unknown or already answered is ignored. The entry is erased after
        // its result is passed on, so a repeated WakeJobDone has no effect.
        if (auto job = host.jobs.find(done->job); job != host.jobs.end()) {
            (void)job->second.send(done->result);
            host.jobs.erase(job);
        }
    }
}

void forget_host(State& state, const std::shared_ptr<Host>& host) {
    std::lock_guard lock(state.mutex);
    // A host that registers again with the same key takes over the same ID. Comparing the pointer
    // keeps the late end of its old connection from erasing the new registration.
    if (auto found = state.hosts.find(host->id);
        found != state.hosts.end() && found->second == host) {
        state.hosts.erase(found);
    }
}

// Gives the host its ID (the same for the same key) and records it as online.
std::shared_ptr<Host> add_host(State& state, const Connection& connection,
                               const RvClientMessage::Register& request,
                               quorvane::UnboundedSender<RvServerMessage> out) {
    std::lock_guard lock(state.mutex);
    auto host = std::make_shared<Host>();
    // With first_id 100 the first key gets 100 and the next new key 101, while the first key
    // coming back gets 100 again and leaves next_id alone.
    auto [entry, fresh] = state.ids_by_key.try_emplace(request.key, state.next_id);
    if (fresh) {
        ++state.next_id;
    }
    host->id = entry->second;
    host->connection = connection;
    host->source = connection.remote_address();
    // Fixed at registration: a later set_direct does not change it. shown_address needs the mutex,
    // which is held here.
    host->public_addr = shown_address(state, host->source);
    host->addrs = request.addrs;
    host->key = request.key;
    host->out = std::move(out);
    // Replaces an earlier registration under this ID. The old Host lives on until its own
    // serve_host ends.
    state.hosts[host->id] = host;
    return host;
}

// A host's registered stream: its own messages until it goes.
asio::awaitable<void> serve_host(std::shared_ptr<State> state, Connection connection,
                                 BiStream stream, RvClientMessage::Register request,
                                 uint64_t number) {
    // The signature must cover keying material exported from this very TLS session, so one made
    // for another connection does not verify here.
    auto exported = connection.export_keying_material("EXPORTER-quorvane-register", 32);
    if (!exported || !verify_ed25519(request.key, *exported, request.signature)) {
        const RvServerMessage refused = RvServerMessage::Error{"неверная подпись регистрации"};
        auto writing = quorvane::proto::write_rv_server_message(stream, refused);
        (void)co_await std::move(writing);
        // After the refusal the task waits for the connection to end and does not close it itself.
        co_await connection.closed();
        co_return;
    }
    auto channel = quorvane::make_unbounded_channel<RvServerMessage>();
    auto host = add_host(*state, connection, request, channel.first);
    (void)channel.first.send(RvServerMessage::Registered{host->id, host->public_addr});
    auto executor = co_await asio::this_coro::executor;
    // The two halves of the stream are split: pushes are written by a task of their own while this
    // coroutine sits waiting for the host's next message.
    auto writer =
        quorvane::spawn(executor, write_pushes(std::move(stream.send), std::move(channel.second)));
    for (;;) {
        auto reading = quorvane::proto::read_rv_client_message(stream.recv);
        auto message = co_await std::move(reading);
        // An ended stream and an unreadable message are treated alike: the registration is over.
        if (!message) {
            break;
        }
        record(*state, number, *message);
        note_host_message(*state, *host, *message);
    }
    forget_host(*state, host);
}

// AutoWake: the viewer's proof must be bound to this connection; the chosen helper gets the
// request as a WakeCommand and its result comes back as AutoWakeDone or Error.
asio::awaitable<RvServerMessage> hand_to_helper(std::shared_ptr<State> state, Connection connection,
                                                RvClientMessage::AutoWake wake) {
    const auto hash = quorvane::net::wol::wake_request_hash(wake.request);
    const auto proof_bytes = quorvane::net::wol::auto_wake_proof_bytes(connection, hash);
    // The proof is checked against the viewer key named in the grant and covers both the request's
    // hash and this connection, so it does not fit a different request or session.
    if (!proof_bytes || !verify_ed25519(wake.request.grant.viewer, *proof_bytes, wake.proof)) {
        co_return RvServerMessage::Error{"доказательство соединения не совпало"};
    }
    auto [sender, receiver] = quorvane::make_oneshot<quorvane::proto::WakeJobResult>();
    {
        // Scoped so that the mutex is released before the wait below; the helper's own task needs
        // it to deliver the result.
        std::lock_guard lock(state->mutex);
        auto host = state->hosts.find(wake.helper);
        if (host == state->hosts.end()) {
            co_return RvServerMessage::Error{"помощник не в сети"};
        }
        const uint64_t job = state->next_job++;
        // The job is entered and its command queued under one lock, so even an immediate
        // WakeJobDone finds its entry.
        host->second->jobs.emplace(job, std::move(sender));
        (void)host->second->out.send(RvServerMessage::WakeCommand{job, std::move(wake.request)});
    }
    // The viewer's stream gets no reply meanwhile; after 30 seconds without a result it gets an
    // error instead.
    auto waiting = quorvane::with_timeout(receiver.recv(), std::chrono::seconds(30));
    auto result = co_await std::move(waiting);
    if (!result) {
        co_return RvServerMessage::Error{"помощник не ответил"};
    }
    if (auto* done = std::get_if<quorvane::proto::WakeJobResult::Done>(&result->value)) {
        co_return RvServerMessage::AutoWakeDone{std::move(done->receipt)};
    }
    co_return RvServerMessage::Error{
        std::get<quorvane::proto::WakeJobResult::Failed>(result->value).reason};
}

// Answers requests on the connection's first bidirectional stream, one at a time. The script is
// picked once from the kind of the first request and holds for the whole connection. A Register
// hands the stream over to serve_host for good.
asio::awaitable<void> serve_connection(std::shared_ptr<State> state, Connection connection,
                                       uint64_t number) {
    auto accepting = connection.accept_bi();
    auto stream = co_await std::move(accepting);
    if (!stream) {
        co_return;
    }
    auto reading = quorvane::proto::read_rv_client_message(*stream);
    auto first = co_await std::move(reading);
    if (!first) {
        co_return;
    }
    record(*state, number, *first);
    const auto script = take_script(*state, first->value.index());
    switch (script.script) {
        case ConnectionScript::Refuse:
            connection.close(1, "refused");
            co_return;
        case ConnectionScript::Silence:
            // Sends nothing and holds on to the stream until the connection ends, so the client
            // has to rely on its own timeout.
            co_await connection.closed();
            co_return;
        case ConnectionScript::Junk: {
            static constexpr std::array<uint8_t, 7> kJunk{3, 0, 0, 0, 0xFF, 0xFF, 0xFF};
            // Written to the stream directly, past the message writer, so the client has to cope
            // with bytes that writer did not produce.
            auto writing = stream->send.write_all(kJunk);
            (void)co_await std::move(writing);
            co_await connection.closed();
            co_return;
        }
        case ConnectionScript::Delay:
        case ConnectionScript::Answer:
            break;
    }
    std::optional<RvClientMessage> request = std::move(*first);
    for (;;) {
        // Inside the loop, so the delay comes before each reply on this connection and not just
        // the first.
        if (script.script == ConnectionScript::Delay) {
            (void)co_await quorvane::sleep_for(script.delay);
        }
        auto* registering = std::get_if<RvClientMessage::Register>(&request->value);
        // With a fixed answer set for Register the request falls through to answer(), and no host
        // is registered.
        if (registering && !has_answer(*state, request->value.index())) {
            auto serving =
                serve_host(state, connection, std::move(*stream), std::move(*registering), number);
            co_await std::move(serving);
            co_return;
        }
        RvServerMessage reply;
        auto* auto_wake = std::get_if<RvClientMessage::AutoWake>(&request->value);
        // Handled here because it waits for another host's result, while answer() is an ordinary
        // function that cannot wait.
        if (auto_wake && !has_answer(*state, request->value.index())) {
            auto handing = hand_to_helper(state, connection, std::move(*auto_wake));
            reply = co_await std::move(handing);
        } else {
            reply = answer(*state, connection, *request);
        }
        auto writing = quorvane::proto::write_rv_server_message(*stream, reply);
        if (!co_await std::move(writing)) {
            co_return;
        }
        auto next_reading = quorvane::proto::read_rv_client_message(*stream);
        auto next = co_await std::move(next_reading);
        if (!next) {
            co_return;
        }
        record(*state, number, *next);
        request = std::move(*next);
    }
}

// Connections are numbered from 1. The number links the entries of `received` and `closed` that
// belong to one connection.
uint64_t count_connection(State& state) {
    std::lock_guard lock(state.mutex);
    return ++state.connection_count;
}

void record_close(State& state, uint64_t number, const Error& ended) {
    std::lock_guard lock(state.mutex);
    state.closed.push_back({number, ended.message()});
}

asio::awaitable<void> watch_close(std::shared_ptr<State> state, Connection connection,
                                  uint64_t number) {
    const Error ended = co_await connection.closed();
    record_close(*state, number, ended);
}

// Each connection gets two tasks under the same number, and the loop ends once accept yields
// nothing, as after the endpoint is closed. These tasks run on the executor and not on the
// tunnels' strand, so they rely on the mutex.
asio::awaitable<void> accept_connections(std::shared_ptr<State> state,
                                         std::shared_ptr<SocketEndpoint> endpoint) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepting = endpoint->endpoint.accept();
        auto connection = co_await std::move(accepting);
        if (!connection) {
            co_return;
        }
        const uint64_t number = count_connection(*state);
        // Watching starts apart from serving, so the reason for closing is recorded even if
        // serve_connection returned long before.
        keep_task(*state, quorvane::spawn(executor, watch_close(state, *connection, number)));
        keep_task(*state, quorvane::spawn(executor, serve_connection(state, *connection, number)));
    }
}

// Each step runs only if those before it succeeded, and the first error is returned together with
// the port. The caller must pass a closed acceptor, since opening an open one fails.
Status listen_tcp(tcp::acceptor& acceptor, const tcp::endpoint& where) {
    Ec error;
    acceptor.open(where.protocol(), error);
    if (!error) {
        // Set before bind, where it takes effect: a restarted server can then bind its old port
        // while connections of the previous one are still in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(where, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        return fail(fmt::format("{}: {}", where.port(), error.message()));
    }
    return Status{};
}

}  // namespace

std::shared_ptr<const TransportConfig> id_server_transport_config() {
    // Works on a copy, because the shared rendezvous configuration is const and others may be
    // using it.
    TransportConfig config = *rendezvous_transport_config();
    config.max_concurrent_bidi_streams = 100;
    config.max_concurrent_uni_streams = 100;
    return std::make_shared<const TransportConfig>(config);
}

// Brings the server up in a fixed order: certificate, the UDP and TCP ports, the QUIC endpoint,
// then the accepting tasks. It may block the calling thread for up to 30 seconds while a fixed
// port is taken.
Result<std::unique_ptr<FakeIdServer>> FakeIdServer::start(asio::any_io_executor executor,
                                                          const TestCa& ca,
                                                          FakeIdServerOptions options) {
    std::error_code not_address;
    // Parsed only to learn whether the name is an IPv4 address; the error picks between a
    // certificate for a host name and one for an address.
    asio::ip::make_address_v4(options.certificate_for, not_address);
    auto certificate = QV_TRY(not_address ? issue_certificate(ca, options.certificate_for)
                                          : issue_ip_certificate(ca, options.certificate_for));
    auto crypto = QV_TRY(
        quic::ServerCryptoConfig::create(certificate, certificate, {std::string(kRendezvousAlpn)}));
    ServerConfig config{std::move(crypto),
                        options.transport ? options.transport : id_server_transport_config()};

    // endpoint_ stays null until the sockets are ready, so the destructor has nothing to undo
    // after an early failure.
    std::unique_ptr<FakeIdServer> server(new FakeIdServer());
    server->state_ = std::make_shared<State>(executor, options);
    auto& state = *server->state_;

    // The QUIC port is also taken for TCP (the tunnel on the same port). A server restarted on
    // its old port waits for the old sockets to be let go; a fresh one whose port number is
    // held for TCP by another process takes another.
    udp::socket socket(executor);
    Ec error;
    Status same_port{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Ec ignored;
        // Each pass starts from closed sockets, since a UDP bind that worked is no use when the
        // TCP port of the same number was refused.
        socket.close(ignored);
        state.same_port_acceptor.close(ignored);
        error = {};
        same_port = {};
        socket.open(udp::v4(), error);
        if (!error) {
            socket.bind(udp::endpoint(options.address, options.port), error);
        }
        if (!error && !options.raw) {
            // The number is read back from the UDP socket, because options.port may be 0 and the
            // system has then just chosen one.
            same_port = listen_tcp(state.same_port_acceptor,
                                   tcp::endpoint(options.address, socket.local_endpoint().port()));
        }
        // Any failure on the TCP side counts as taken and is tried again, while for UDP only an
        // address in use is; another UDP error ends the loop at once.
        const bool taken = error == asio::error::address_in_use || !same_port;
        if (!taken || std::chrono::steady_clock::now() >= until) {
            break;
        }
        // A fixed port is polled every 50 ms. With port 0 the next pass gets a new number from the
        // system, so there is nothing to wait for.
        if (options.port != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (error) {
        return fail(fmt::format("UDP {}:{}: {}", options.address.to_string(), options.port,
                                error.message()));
    }
    QV_TRY(std::move(same_port));
    // Taken before the socket is moved away. The descriptor is the same one, now owned by `io`, so
    // the option below still reaches it.
    const int fd = socket.native_handle();
    auto io = std::make_unique<UdpIo>(std::move(socket));
    // One datagram per receive, so a relayed one never hides among QUIC packets.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &off, sizeof(off));
    auto transport = std::make_unique<RelayingTransport>(std::move(io), server->state_);
    server->endpoint_ = std::make_shared<SocketEndpoint>(open_endpoint(
        executor, std::move(transport), std::move(config), quorvane::system_timer_clock()));
    // Has to be set before the accept coroutines start, because serve_tunnel connects its UDP
    // socket to this address.
    state.quic_address = QV_TRY(server->endpoint_->local_addr());

    // A second listener on a port the system chooses, the one tunnel_address reports. It exists in
    // raw mode too.
    QV_TRY(listen_tcp(state.acceptor, tcp::endpoint(options.address, 0)));
    asio::co_spawn(state.strand, accept_tunnels(server->state_, state.acceptor), asio::detached);
    if (!options.raw) {
        asio::co_spawn(state.strand, accept_tunnels(server->state_, state.same_port_acceptor),
                       asio::detached);
    }
    // In raw mode no task is started to accept QUIC connections, and the same-port tunnel is left
    // out as well.
    if (!options.raw) {
        keep_task(state,
                  quorvane::spawn(executor, accept_connections(server->state_, server->endpoint_)));
    }
    return server;
}

// Blocks until the QUIC tasks are joined and the tunnel sockets are closed. The executor has to
// keep running on another thread meanwhile, or the waits below would not end.
FakeIdServer::~FakeIdServer() {
    if (!endpoint_) {
        return;  // start failed before anything ran
    }
    close_endpoint(*endpoint_, "server stopped");
    std::vector<quorvane::TaskHandle<void>> tasks;
    {
        std::lock_guard lock(state_->mutex);
        // From here on keep_task drops new tasks instead of storing them, so none can slip in
        // behind the list taken on the next line.
        state_->stopping = true;
        tasks = std::move(state_->tasks);
        state_->hosts.clear();
    }
    // All are aborted before any is joined, so they wind down together. This happens outside the
    // lock, because a task may need the mutex to finish.
    for (auto& task : tasks) {
        task.abort();
    }
    for (auto& task : tasks) {
        (void)task.blocking_join();
    }
    std::promise<void> closed;
    // Runs on the strand because the tunnel coroutines use the same sockets and lists there. The
    // promise is captured by reference, which holds because this function waits for it before
    // returning.
    asio::dispatch(state_->strand, [state = state_, &closed] {
        Ec ignored;
        state->tunnels_closed = true;
        state->acceptor.close(ignored);
        state->same_port_acceptor.close(ignored);
        for (auto& weak : state->connections) {
            if (auto connection = weak.lock()) {
                connection->socket.close(ignored);
            }
        }
        closed.set_value();
    });
    closed.get_future().wait();
    endpoint_.reset();
}

void FakeIdServer::set_udp(bool on) {
    // Takes effect with the next datagram, also for connections that already exist: those outside
    // a tunnel go quiet without being closed.
    state_->udp_open = on;
}

void FakeIdServer::set_direct(bool on) {
    // Affects later registrations and Connect replies; addresses already handed out are not taken
    // back.
    state_->direct = on;
}

void FakeIdServer::script(std::optional<size_t> kind, ConnectionScript script,
                          std::chrono::milliseconds delay, std::optional<int> times) {
    std::lock_guard lock(state_->mutex);
    // Added at the end, so an earlier entry that matches the same kind is used up first.
    state_->scripts.push_back({kind, script, delay, times});
}

void FakeIdServer::set_answer(size_t kind, RvServerMessage answer) {
    std::lock_guard lock(state_->mutex);
    state_->answers[kind] = std::move(answer);
}

void FakeIdServer::set_relay_servers(std::vector<SocketAddress> servers) {
    std::lock_guard lock(state_->mutex);
    state_->relay_servers = std::move(servers);
}

// In ascending order, from the map. Hosts marked offline by forget() are still listed, which is
// where this differs from online().
std::vector<uint64_t> FakeIdServer::registered_ids() const {
    std::lock_guard lock(state_->mutex);
    std::vector<uint64_t> ids;
    for (const auto& [id, host] : state_->hosts) {
        ids.push_back(id);
    }
    return ids;
}

bool FakeIdServer::online(uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->hosts.find(id);
    return found != state_->hosts.end() && found->second->online;
}

// Changes the flag alone: the connection stays open, and push() still reaches the host.
void FakeIdServer::forget(uint64_t id) {
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->hosts.find(id); found != state_->hosts.end()) {
        found->second->online = false;
    }
}

bool FakeIdServer::push(uint64_t id, RvServerMessage message) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->hosts.find(id);
    // True means the message was accepted into the host's queue, not that it has been written or
    // received.
    return found != state_->hosts.end() && found->second->out.send(std::move(message));
}

void FakeIdServer::drop_registrations(std::string_view reason) {
    // The connections are copied out first so that closing them happens without the mutex, which
    // the tasks reacting to the close need. The hosts leave the books later, as each serve_host
    // sees its stream end.
    std::vector<Connection> connections;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, host] : state_->hosts) {
            connections.push_back(host->connection);
        }
    }
    for (const auto& connection : connections) {
        connection.close(0, reason);
    }
}

std::vector<ReceivedMessage> FakeIdServer::received() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::vector<RvClientMessage> FakeIdServer::received(size_t kind) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RvClientMessage> out;
    // Keeps the order of arrival across all connections.
    for (const auto& entry : state_->received) {
        if (entry.message.value.index() == kind) {
            out.push_back(entry.message);
        }
    }
    return out;
}

std::vector<ClosedConnection> FakeIdServer::closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

uint64_t FakeIdServer::connections() const {
    // Counts accepted QUIC connections over the server's whole life, ended ones included; tunnels
    // have their own counters.
    std::lock_guard lock(state_->mutex);
    return state_->connection_count;
}

uint64_t FakeIdServer::relayed() const {
    return state_->relayed.load();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return quorvane::test::eventually(condition, limit);
}

SocketAddress FakeIdServer::udp_address() const {
    return state_->quic_address;
}

SocketAddress FakeIdServer::tunnel_address() const {
    // The port used only for tunnels. The tunnel on the QUIC port is reached at udp_address()
    // instead.
    const auto local = state_->acceptor.local_endpoint();
    return SocketAddress(local.address(), local.port());
}

int FakeIdServer::tunnels_opened() const {
    return state_->opened.load();
}

int FakeIdServer::tunnels_connected() const {
    // Tunnels open now: raised after a correct greeting and lowered when serve_tunnel finishes,
    // whereas tunnels_opened() only grows.
    return state_->connected.load();
}

int FakeIdServer::tunnels_refused() const {
    return state_->refused.load();
}

uint64_t FakeIdServer::tunnel_datagrams() const {
    return state_->tunnel_datagrams.load();
}

void FakeIdServer::set_tunnel_relay(bool on) {
    // While off, frames from clients are still read and counted but go no further. Answers from
    // the endpoint are not affected.
    state_->relay = on;
}

void FakeIdServer::send_raw_to_tunnels(std::vector<uint8_t> bytes, bool then_close) {
    // The bytes go out as they are, without a frame header, so a test can send malformed frames.
    // They pass through the tunnel's queue and land between whole frames. The call may return
    // before anything is written.
    asio::dispatch(state_->strand, [state = state_, bytes = std::move(bytes), then_close] {
        for (auto& weak : state->tunnels) {
            // Skips tunnels that have ended or whose socket is already closed; each remaining one
            // gets its own copy of the bytes.
            if (auto tunnel = weak.lock(); tunnel && tunnel->socket.is_open()) {
                queue_write(state->strand, tunnel, bytes, then_close);
            }
        }
    });
}

}  // namespace quorvane::net::test
