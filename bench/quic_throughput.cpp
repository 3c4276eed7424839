// Moves 256 MiB over one QUIC stream between two endpoints on loopback, with
// the peer transport settings, and prints how long it took.
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "net/connect.h"
#include "net/endpoint.h"

namespace {

using quorvane_net::Connection;
using quorvane_net::SocketAddress;

// Times one bulk transfer in which a sending coroutine dials the host endpoint and a receiving one
// counts what arrives until the stream ends. Both run on one io_context served by four threads,
// while main blocks on their futures and then takes the time, so connecting is part of the figure.
// The result is printed only if both sides succeeded and the byte count equals kTotal.
constexpr size_t kTotal = 256u << 20;
// kTotal must stay a multiple of this: the sender writes whole pieces, 256 of them now, and a
// remainder would send more than the final check accepts.
constexpr size_t kPiece = 1u << 20;

// The endpoint is held by reference, so it must outlive this coroutine; main destroys it only
// after the future is ready.
asio::awaitable<quorvane::Result<size_t>> receive_everything(quorvane_net::SocketEndpoint& host) {
    auto viewer = co_await host.endpoint.accept();
    if (!viewer) {
        co_return quorvane::fail(std::move(viewer).error());
    }
    auto stream = co_await viewer->accept_uni();
    if (!stream) {
        co_return quorvane::fail(std::move(stream).error());
    }
    size_t received = 0;
    for (;;) {
        auto piece = co_await stream->read_chunk(kPiece);
        if (!piece) {
            co_return quorvane::fail(std::move(piece).error());
        }
        // A result without a chunk is the end of the stream, as opposed to the failure handled
        // above.
        if (!*piece) {
            co_return received;
        }
        received += (*piece)->size();
    }
}

asio::awaitable<quorvane::Status> send_everything(SocketAddress address) {
    auto dialled = co_await quorvane_net::connect_peer(address);
    if (!dialled) {
        co_return quorvane::fail(std::move(dialled).error());
    }
    auto stream = co_await dialled->connection.open_uni();
    if (!stream) {
        co_return quorvane::fail(std::move(stream).error());
    }
    const std::vector<uint8_t> piece(kPiece, 0x5A);
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
        auto written = co_await stream->write_all(piece);
        if (!written) {
            co_return written;
        }
    }
    // Ends the stream, without which the receiver's loop would go on waiting for another chunk.
    co_return co_await stream->finish();
}

}  // namespace

int main() {
    asio::io_context io;
    // Keeps run() from returning in the threads while no coroutine has been spawned yet.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    auto host = quorvane_net::open_host_endpoint(io.get_executor(), 0, false);
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().full().c_str());
        return 1;
    }
    const SocketAddress address(asio::ip::address_v4::loopback(), (*host)->local_addr()->port());

    const auto start = std::chrono::steady_clock::now();
    auto received = asio::co_spawn(io, receive_everything(**host), asio::use_future);
    auto sent = asio::co_spawn(io, send_everything(address), asio::use_future);
    const auto sent_result = sent.get();
    const auto received_result = received.get();
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    work.reset();
    host->reset();
    // Makes run() return even if handlers are still pending, so the joins below can finish.
    io.stop();
    for (auto& thread : threads) {
        thread.join();
    }
    if (!sent_result || !received_result || *received_result != kTotal) {
        std::fprintf(stderr, "transfer failed: %s %s\n",
                     sent_result ? "" : sent_result.error().full().c_str(),
                     received_result ? "" : received_result.error().full().c_str());
        return 1;
    }
    std::printf("quic_256mib_loopback_time: %.3f s\n", seconds);
    // 256.0 is kTotal in MiB and must change with it; a transfer of 2 seconds prints 128.0.
    std::printf("quic_loopback_throughput: %.1f MiB/s\n", 256.0 / seconds);
    return 0;
}
