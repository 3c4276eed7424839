// What a registered host says to its ID server: the answers to the server's pushes (an
// incoming viewer, a wake command), the wake-support question, and the plain loop that keeps
// a registration alive.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/task.h"
#include "net/rendezvous/registration.h"
#include "proto/rv_messages.h"

namespace quorvane::net::rendezvous {

// Sets the registration's wake-support flag: false without a wake agent (the server is not
// asked), otherwise whether the server answers GetWakeSupport with WakeSupport.
asio::awaitable<void> check_wake_support(Registration& registration, const SocketEndpoint& endpoint,
                                         RendezvousLimits limits = {});

// Handles one message the server pushed. Fails only when the reply cannot be written.
asio::awaitable<Status> handle_server_message(quorvane::proto::RvServerMessage message,
                                              Registration& registration,
                                              const SocketEndpoint& endpoint,
                                              RendezvousLimits limits = {});

// Sends `rounds` punch datagrams for `session` to `viewer`, one every `spacing`, in a place
// its caller took with `begin_punching`, which it gives back.
asio::awaitable<void> punch_viewer(std::shared_ptr<QuorSocket> socket, SocketAddress viewer,
                                   uint64_t session, const quorvane::TimerClock& clock,
                                   RendezvousLimits limits = {});

// Keeps the registration alive, answering the server and sending the wake neighbours while
// the server supports wake; ends only with the error that ended it, releasing the
// registration ("registration stopped").
asio::awaitable<Error> run_server_connection(Registration registration,
                                             std::shared_ptr<SocketEndpoint> endpoint,
                                             RendezvousLimits limits = {});

// The server's messages, read by a task of their own so that waiting for the next one can be
// given up without losing part of a frame. The task reads one message ahead, so a server
// that pushes faster than the host handles is held back by the stream's flow control. The
// first error ends the reading.
class ServerMessages {
  public:
    ServerMessages(const asio::any_io_executor& executor, RecvStream recv);
    // The next message, or the error that ended the stream.
    asio::awaitable<Result<quorvane::proto::RvServerMessage>> next();

  private:
    quorvane::Receiver<Result<quorvane::proto::RvServerMessage>> messages_;
    quorvane::TaskHandle<void> reader_;
};

// The WakeNeighbours payload of the agent; empty without one.
quorvane::proto::RvClientMessage wake_neighbours_message(
    const std::shared_ptr<wol::WakeAgent>& agent);

// Ticks of a period whose first comes at once; ticks missed while busy are skipped.
class Ticker {
  public:
    Ticker(const quorvane::TimerClock& clock, std::chrono::nanoseconds period);
    // Waits for the next tick; fails when the task is cancelled.
    asio::awaitable<Status> tick();

  private:
    const quorvane::TimerClock* clock_;
    std::chrono::nanoseconds period_;
    quorvane::MonotonicInstant next_;
};

}  // namespace quorvane::net::rendezvous
