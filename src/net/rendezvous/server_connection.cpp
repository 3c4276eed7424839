/*
 * Serves one registered connection to an ID server until it fails or closes. run_server_connection
 * first finds out whether the server supports waking, then waits in a loop for a server message,
 * the next neighbours tick or the end of the connection. Messages come from a reader task through
 * a channel, while the loop itself does the writing, one message after another, so frames on
 * registration.send do not mix. Punching towards viewers runs in detached tasks, limited by the
 * places the socket hands out.
 */
#include "net/rendezvous/server_connection.h"

#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "common/log.h"
#include "common/rate_limiter.h"
#include "common/runtime/select.h"
#include "common/runtime/timeout.h"
#include "common/runtime/timer_clock.h"
#include "net/datagram.h"
#include "net/wol/wake_agent.h"
#include "proto/debug_text.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;
using quorvane::proto::WakeJobResult;

// Reads one message ahead of its handling, no more: what the server pushes beyond it waits in
// the stream's receive window, which the server cannot overrun.
asio::awaitable<void> read_messages(RecvStream recv,
                                    quorvane::Sender<Result<RvServerMessage>> out) {
    for (;;) {
        auto reading = quorvane::proto::read_rv_message(recv);
        auto message = co_await std::move(reading);
        // Noted before the message is moved into the channel. An error is still passed on, so the
        // owner learns why the stream ended, and only then does the reader stop.
        const bool ended = !message;
        auto sending = out.send(std::move(message));
        if (!co_await std::move(sending) || ended) {
            co_return;
        }
    }
}

// Never ends while `enabled` is false; otherwise the ticker's next tick.
asio::awaitable<Status> tick_if(Ticker& ticker, bool enabled) {
    // In the select of run_server_connection a branch that finished would count as a tick, so a
    // disabled one has to keep waiting. Only a failed sleep ends it, reported as cancellation.
    if (!enabled) {
        for (;;) {
            auto waiting = quorvane::sleep_for(std::chrono::hours(24));
            if (!co_await std::move(waiting)) {
                co_return fail(quorvane::task_cancelled());
            }
        }
    }
    co_return co_await ticker.tick();
}

}  // namespace

ServerMessages::ServerMessages(const asio::any_io_executor& executor, RecvStream recv) {
    // Room for one message: the reader waits in send until the owner has taken the previous one.
    auto [sender, receiver] = quorvane::make_channel<Result<RvServerMessage>>(1);
    messages_ = std::move(receiver);
    // The reader runs beside its owner; it ends with the stream or with this object.
    reader_ = quorvane::spawn(executor, read_messages(std::move(recv), std::move(sender)));
}

asio::awaitable<Result<RvServerMessage>> ServerMessages::next() {
    auto received = co_await messages_.recv();
    // There are two layers of failure: here the channel gave nothing, while a read error arrives
    // inside the received Result.
    if (!received) {
        co_return fail(std::move(received).error());
    }
    co_return std::move(*received);
}

// The first tick is due at once, so the neighbours are sent right after the connection starts and
// not one period later.
Ticker::Ticker(const quorvane::TimerClock& clock, std::chrono::nanoseconds period)
    : clock_(&clock), period_(period), next_(clock.now()) {}

asio::awaitable<Status> Ticker::tick() {
    auto sleeping = quorvane::sleep_until(*clock_, next_);
    auto slept = co_await std::move(sleeping);
    if (!slept) {
        co_return slept;
    }
    const auto now = clock_->now();
    next_ += period_;
    // Ticks missed during a long pause are skipped, not made up in a burst, and the rhythm is
    // kept. With a period of 10, a tick due at 100 and now 135, next_ goes to 110, missed is 3 and
    // the next tick falls at 140. The period must be above zero because it divides here.
    if (next_ <= now) {
        const auto missed = (now - next_) / period_ + 1;
        next_ += missed * period_;
    }
    co_return Status{};
}

RvClientMessage wake_neighbours_message(const std::shared_ptr<wol::WakeAgent>& agent) {
    RvClientMessage::WakeNeighbours message;
    if (agent) {
        message.neighbours = wol::list_wakeable_neighbours(*agent);
    }
    return message;
}

asio::awaitable<void> check_wake_support(Registration& registration, const SocketEndpoint& endpoint,
                                         RendezvousLimits limits) {
    // Without an agent there is nothing to wake with, so the server is not asked.
    if (!registration.wake_agent) {
        registration.wake_support = false;
        co_return;
    }
    auto asking = rv_exchange_once(endpoint, registration.server, RvClientMessage::GetWakeSupport{},
                                   limits.exchange);
    auto answer = co_await std::move(asking);
    // A failed exchange or any other answer counts as no support, which keeps the neighbours tick
    // off for the whole connection.
    registration.wake_support =
        answer && std::holds_alternative<RvServerMessage::WakeSupport>(answer->message.value);
}

asio::awaitable<void> punch_viewer(std::shared_ptr<QuorSocket> socket, SocketAddress viewer,
                                   uint64_t session, const quorvane::TimerClock& clock,
                                   RendezvousLimits limits) {
    // The place this task took (begin_punching) is given back however it ends.
    struct Place {
        // The destructor covers each way out, including a coroutine destroyed while it sleeps. The
        // reference stays valid because the socket parameter outlives this local.
        QuorSocket& socket;
        ~Place() { socket.end_punching(); }
    } place{*socket};
    const auto datagram = make_punch_datagram(session);
    // handle_server_message has already sent the first datagram, so each round sleeps before it
    // sends: three rounds make four datagrams in all.
    for (int round = 0; round < limits.punch_rounds; ++round) {
        auto sleeping = quorvane::sleep_for(clock, limits.punch_spacing);
        if (!co_await std::move(sleeping)) {
            co_return;
        }
        socket->send_punch(viewer, datagram);
    }
}

// A failure returned from here ends the connection, so only a failed write to the server is
// reported as one.
asio::awaitable<Status> handle_server_message(RvServerMessage message, Registration& registration,
                                              const SocketEndpoint& endpoint,
                                              RendezvousLimits limits) {
    if (auto* incoming = std::get_if<RvServerMessage::Incoming>(&message.value)) {
        // Anyone who knows this host's ID can have the server announce viewers: the lines
        // they cause share one rate.
        auto& lines = endpoint.notes->incoming_lines();
        // The relay channel is claimed before anything else. If none is free, the viewer gets no
        // Accept and the connection carries on.
        if (!endpoint.socket->relay_peer_addr(registration.server, incoming->relay_channel)) {
            quorvane::log_limited(lines, quorvane::LogLevel::Debug, kLogTarget,
                                  "зритель {} через сервер ID не принят: все каналы "
                                  "ретрансляции заняты сеансами",
                                  incoming->viewer_addr);
            co_return Status{};
        }
        // An address that exists only for a tunnel gets no datagrams; the viewer is still accepted
        // below and uses the relay channel.
        if (!is_tunnel_only_address(incoming->viewer_addr)) {
            quorvane::log_limited(lines, quorvane::LogLevel::Info, kLogTarget,
                                  "зритель {} подключается через сервер ID", incoming->viewer_addr);
            endpoint.socket->send_punch(incoming->viewer_addr,
                                        make_punch_datagram(incoming->session));
            // Beyond the places for punching, a viewer gets the first datagram only (and the
            // relay channel as ever).
            if (endpoint.socket->begin_punching()) {
                auto executor = co_await asio::this_coro::executor;
                // Detached, so the rounds do not hold up the next server message. The task shares
                // ownership of the socket but has the clock by reference, so the clock must
                // outlive it. It also gives back the place taken above.
                quorvane::spawn(executor, punch_viewer(endpoint.socket, incoming->viewer_addr,
                                                       incoming->session, *endpoint.clock, limits))
                    .detach();
            }
        } else {
            quorvane::log_limited(lines, quorvane::LogLevel::Info, kLogTarget,
                                  "зритель подключается через сервер ID (у него только TCP)");
        }
        auto writing = quorvane::proto::write_rv_message(
            registration.send, RvClientMessage::Accept{incoming->session});
        co_return co_await std::move(writing);
    }
    if (auto* command = std::get_if<RvServerMessage::WakeCommand>(&message.value)) {
        RvClientMessage::WakeJobDone done;
        // The job number lets the server match the result to its command.
        done.job = command->job;
        auto served = wol::serve_wake_request(registration.wake_agent.get(), command->request);
        if (served) {
            done.result = WakeJobResult{WakeJobResult::Done{std::move(*served)}};
        } else {
            // A refused wake request is an answer for the server, not a failure of the connection.
            done.result = WakeJobResult{WakeJobResult::Failed{served.error().message()}};
        }
        auto writing = quorvane::proto::write_rv_message(registration.send, RvClientMessage{done});
        co_return co_await std::move(writing);
    }
    // Other messages are only logged, so an unexpected kind does not end the connection.
    quorvane::log_debug(kLogTarget, "от сервера ID: {}", quorvane::proto::peer_debug_text(message));
    co_return Status{};
}

asio::awaitable<Error> run_server_connection(Registration registration,
                                             std::shared_ptr<SocketEndpoint> endpoint,
                                             RendezvousLimits limits) {
    auto checking = check_wake_support(registration, *endpoint, limits);
    // Finished before the loop starts, because wake_support decides there whether ticks come at
    // all.
    co_await std::move(checking);
    Ticker neighbours(*endpoint->clock, limits.neighbours_period);
    // The receiving stream moves to the reader task here; registration.recv must not be read
    // afterwards.
    ServerMessages messages(co_await asio::this_coro::executor, std::move(registration.recv));
    const Connection connection = registration.connection.get();
    for (;;) {
        // The three waits are created anew on each turn. What must last is kept outside them, the
        // unread message in the channel and the due time in the ticker, so frequent messages do
        // not push the tick back.
        auto event = co_await quorvane::select(
            messages.next(), tick_if(neighbours, registration.wake_support), connection.closed());
        if (event.index() == 0) {
            auto message = std::get<0>(std::move(event));
            // An error in place of a message means the stream has ended or could not be read, and
            // it becomes the reason returned.
            if (!message) {
                co_return std::move(message).error();
            }
            auto handling =
                handle_server_message(std::move(*message), registration, *endpoint, limits);
            auto handled = co_await std::move(handling);
            if (!handled) {
                co_return std::move(handled).error();
            }
        } else if (event.index() == 1) {
            if (!std::get<1>(event)) {
                co_return std::move(std::get<1>(event)).error();
            }
            auto writing = quorvane::proto::write_rv_message(
                registration.send, wake_neighbours_message(registration.wake_agent));
            auto written = co_await std::move(writing);
            if (!written) {
                co_return std::move(written).error();
            }
        } else {
            co_return std::get<2>(std::move(event));
        }
    }
}

}  // namespace quorvane::net::rendezvous
