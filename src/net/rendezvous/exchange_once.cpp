/*
 * Runs one question and answer with a server under a single deadline. The public coroutine races
 * the exchange against a timer; the exchange connects, opens a stream, writes the request, reads
 * one reply and measures the time between. Once the connection is established, a guard object owns
 * it, so leaving the coroutine at a later step still closes it.
 */
#include "net/rendezvous/exchange_once.h"

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "common/runtime/select.h"
#include "common/runtime/timer_clock.h"
#include "proto/frames.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::proto::RvClientMessage;

// Closes the exchange's connection when the exchange is left, however it is left: a
// finished exchange, an error, the deadline or the caller's cancellation.
class ProbeConnection {
  public:
    ProbeConnection() = default;
    ProbeConnection(const ProbeConnection&) = delete;
    ProbeConnection& operator=(const ProbeConnection&) = delete;
    ~ProbeConnection() {
        if (connection_) {
            close_probe_connection(*connection_);
        }
    }
    void hold(Connection connection) { connection_ = std::move(connection); }
    // Needs an earlier hold(): the optional is dereferenced unchecked.
    const Connection& get() const { return *connection_; }

  private:
    std::optional<Connection> connection_;
};

asio::awaitable<Result<ExchangeAnswer>> exchange(const SocketEndpoint& endpoint,
                                                 SocketAddress server, RvClientMessage message,
                                                 ServerConnectLimits limits) {
    auto anchors = rendezvous_anchors();
    if (!anchors) {
        co_return fail(std::move(anchors).error());
    }
    auto connecting = connect_server(endpoint, server, std::move(*anchors), limits);
    auto connection = co_await std::move(connecting);
    if (!connection) {
        co_return fail(std::move(connection).error());
    }
    // Declared before the stream, so it is destroyed after it: the stream goes first, then the
    // connection is closed.
    ProbeConnection probe;
    probe.hold(std::move(*connection));
    auto opening = probe.get().open_bi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        co_return fail(std::move(stream).error());
    }
    // The clock starts only here, so the time spent connecting and opening the stream is not part
    // of the round trip.
    const auto start = endpoint.clock->now();
    auto writing = quorvane::proto::write_rv_message(*stream, message);
    auto written = co_await std::move(writing);
    if (!written) {
        co_return fail(std::move(written).error());
    }
    auto reading = quorvane::proto::read_rv_message(*stream);
    auto answer = co_await std::move(reading);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    co_return ExchangeAnswer{std::move(*answer), elapsed_us(start, endpoint.clock->now())};
}

}  // namespace

// Rounds down: 1,999 ns gives 1. The early return also keeps a negative difference from becoming a
// huge unsigned number in the cast below.
uint64_t elapsed_us(quorvane::MonotonicInstant start, quorvane::MonotonicInstant end) {
    if (end <= start) {
        return 0;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(end - start);
    return static_cast<uint64_t>(micros.count());
}

void close_probe_connection(const Connection& connection) {
    connection.close(0, kProbeDoneReason);
}

asio::awaitable<Result<ExchangeAnswer>> rv_exchange_once(const SocketEndpoint& endpoint,
                                                         SocketAddress server,
                                                         RvClientMessage message,
                                                         ExchangeLimits limits) {
    // The first to finish decides: index 0 is the exchange, 1 the timer. `endpoint` is a
    // reference, so the caller has to keep it alive until this coroutine ends.
    auto outcome =
        co_await quorvane::select(exchange(endpoint, server, std::move(message), limits.connect),
                                  quorvane::sleep_for(*endpoint.clock, limits.deadline));
    if (outcome.index() == 1) {
        // The timer can also win by failing, and then its own error is returned instead of the one
        // about the missing answer.
        if (!std::get<1>(outcome)) {
            co_return fail(std::move(std::get<1>(outcome)).error());
        }
        co_return fail("сервер не ответил на проверку маршрутов");
    }
    co_return std::get<0>(std::move(outcome));
}

}  // namespace quorvane::net::rendezvous
