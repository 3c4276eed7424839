// Two endpoints of this process over loopback: streams in both directions,
// flow control, keying material, closing and what the peer sees of it.
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async_test.h"
#include "common/runtime/runtime.h"
#include "common/runtime/select.h"
#include "common/runtime/task.h"
#include "common/runtime/yield.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "proto/frames.h"
#include "quic_pair.h"
#include "support/net/rebinding_link.h"

namespace quorvane::net {
namespace {

using namespace std::chrono_literals;
using test::exchange_ping;
using test::pattern;

// The timer lives in the coroutine frame, so it stays alive for the whole wait. When this loses a
// race under ||, cancellation ends the wait, so the unused time is not slept out.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// GoogleTest builds a fresh fixture for each test, so a test that closes or floods the host does
// not affect the next. Members are destroyed in reverse order: host is declared after runner and
// therefore goes while the executor it was opened on still exists.
class QuicLoopback : public ::testing::Test {
  protected:
    QuicLoopback() {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The number is
        // known only once the socket is bound, which is why host_address is filled from
        // local_addr() afterwards.
        host = *open_host_endpoint(runner.executor(), 0, false);
        host_address = test::loopback(host->local_addr()->port());
    }

    test::AsyncRunner runner;
    std::shared_ptr<SocketEndpoint> host;
    SocketAddress host_address;
};

TEST_F(QuicLoopback, HandshakeAndEchoOnABidirectionalStream) {
    // The coroutine reads its captures through the closure, a temporary that lasts until the end
    // of this full expression. Work that outlives the run call must not rely on these references.
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        // The ASSERT macros of GoogleTest leave with a plain return, which a coroutine may not
        // contain; the CO_ form is used wherever the rest of the body needs the value just
        // checked.
        CO_ASSERT_TRUE(dialled) << dialled.error().full();
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted) << accepted.error().full();
        EXPECT_EQ(dialled->connection.alpn(), "quorvane/1");
        EXPECT_EQ(accepted->alpn(), "quorvane/1");

        auto stream = co_await dialled->connection.open_bi();
        CO_ASSERT_TRUE(stream);
        const auto hello = pattern(100, 1);
        // The write has to come before accept_bi on the other side. Opening a QUIC stream sends
        // nothing by itself, so the peer learns of the stream only when its first data arrives.
        EXPECT_TRUE(co_await stream->send.write_all(hello));
        auto incoming = co_await accepted->accept_bi();
        CO_ASSERT_TRUE(incoming);
        std::vector<uint8_t> got(100);
        EXPECT_TRUE(co_await incoming->recv.read_exact(got));
        EXPECT_EQ(got, hello);
        EXPECT_TRUE(co_await incoming->send.write_all(got));
        // This ends only the direction from host to client. The client's own sending side stays
        // unfinished, which does not hinder the end-of-stream check below.
        EXPECT_TRUE(co_await incoming->send.finish());
        std::vector<uint8_t> echoed(100);
        EXPECT_TRUE(co_await stream->recv.read_exact(echoed));
        EXPECT_EQ(echoed, hello);
        // The end of a stream is a successful result holding an empty optional, so two checks are
        // needed: the outer one that the read did not fail, the inner one that no chunk came.
        auto end = co_await stream->recv.read_chunk();
        CO_ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }());
}

// Small windows make the transfer stop and go on flow control many times.
std::shared_ptr<const TransportConfig> small_windows() {
    // The shared configuration is const and may be in use elsewhere, so a copy is changed. With 64
    // KiB per stream, a 3 MiB transfer needs 48 full windows, and the sender can go on only as the
    // receiver grants more.
    TransportConfig config = *peer_transport_config();
    config.stream_receive_window = 64 * 1024;
    config.receive_window = 160 * 1024;
    config.send_window = 256 * 1024;
    return std::make_shared<const TransportConfig>(config);
}

// Sends everything and then finishes the stream. The bytes are taken by value so that the frame
// owns what the spans point at while a write is suspended; the stream is a reference and must
// outlive the call. Empty input skips the loop and only finishes.
asio::awaitable<Status> send_all(SendStream& stream, std::vector<uint8_t> bytes) {
    // Uneven pieces, so writes and packets never line up.
    size_t offset = 0;
    size_t piece = 1;
    while (offset < bytes.size()) {
        // The minimum trims the last piece to what is left, so subspan stays within the vector.
        const size_t length = std::min(bytes.size() - offset, piece);
        auto written = co_await stream.write_all(std::span(bytes).subspan(offset, length));
        if (!written) {
            // A failed write returns its own error at once, without finish, so the caller sees the
            // first cause.
            co_return written;
        }
        offset += length;
        // Sizes run 1, 20, 77, 248, 761 and so on up to 186980; the next, 560957, is over the
        // bound and restarts at 5. The second round peaks at 265712. Such pieces exceed the 64 KiB
        // stream window, so one write_all must carry on across several window grants.
        piece = piece * 3 + 17;
        if (piece > 300'000) {
            piece = 5;
        }
    }
    co_return co_await stream.finish();
}

// The argument is a ceiling of 64 MiB, far over the 3 MiB these tests send. The result arrives
// only after the sender finishes, so a send_all that stops early does not pass for a complete
// transfer.
asio::awaitable<Result<std::vector<uint8_t>>> receive_all(RecvStream& stream) {
    co_return co_await stream.read_to_end(64 << 20);
}

TEST_F(QuicLoopback, MiBsBothWaysOnBidirectionalAndUnidirectionalStreamsUnderFlowControl) {
    // The fixture's host is not used here, because the small windows have to be set on both ends
    // to restrict both directions.
    auto server = *test::open_server(runner.executor(), small_windows());
    const auto config = test::client_config(small_windows());
    constexpr size_t kSize = 3 << 20;
    runner.run([&]() -> asio::awaitable<void> {
        auto pair = co_await test::connect_pair(*server, config);
        CO_ASSERT_TRUE(pair) << pair.error().full();
        using namespace asio::experimental::awaitable_operators;

        // Client to server and back on one bidirectional stream, while each
        // side also sends on a unidirectional stream of its own.
        auto client_bi = co_await pair->client.open_bi();
        auto client_uni = co_await pair->client.open_uni();
        auto server_uni = co_await pair->server.open_uni();
        CO_ASSERT_TRUE(client_bi && client_uni && server_uni);

        // Both sides follow one order: the client sends its two streams before it reads, and the
        // server reads both before it sends. If the server sent first, each side could sit in a
        // write with full windows while nobody read. Seeds 1 to 4 differ per stream, so data
        // delivered on the wrong stream fails the comparison.
        auto client_side = [&]() -> asio::awaitable<void> {
            auto sent = co_await send_all(client_bi->send, pattern(kSize, 1));
            EXPECT_TRUE(sent) << sent.error().full();
            auto uni_sent = co_await send_all(*client_uni, pattern(kSize, 2));
            EXPECT_TRUE(uni_sent) << uni_sent.error().full();
            auto back = co_await receive_all(client_bi->recv);
            CO_ASSERT_TRUE(back) << back.error().full();
            EXPECT_TRUE(*back == pattern(kSize, 3));
            auto incoming = co_await pair->client.accept_uni();
            CO_ASSERT_TRUE(incoming);
            auto from_server = co_await receive_all(*incoming);
            CO_ASSERT_TRUE(from_server);
            EXPECT_TRUE(*from_server == pattern(kSize, 4));
        };
        // The mirror of client_side. accept_uni comes after the bidirectional stream is fully
        // read, which matches the client: it starts on its unidirectional stream only once the
        // first send is finished.
        auto server_side = [&]() -> asio::awaitable<void> {
            auto bi = co_await pair->server.accept_bi();
            CO_ASSERT_TRUE(bi);
            auto got = co_await receive_all(bi->recv);
            CO_ASSERT_TRUE(got) << got.error().full();
            EXPECT_TRUE(*got == pattern(kSize, 1));
            auto uni = co_await pair->server.accept_uni();
            CO_ASSERT_TRUE(uni);
            auto uni_got = co_await receive_all(*uni);
            CO_ASSERT_TRUE(uni_got);
            EXPECT_TRUE(*uni_got == pattern(kSize, 2));
            auto sent = co_await send_all(bi->send, pattern(kSize, 3));
            EXPECT_TRUE(sent) << sent.error().full();
            auto uni_sent = co_await send_all(*server_uni, pattern(kSize, 4));
            EXPECT_TRUE(uni_sent) << uni_sent.error().full();
        };
        auto client_task = client_side();
        auto server_task = server_side();
        // Calling the two lambdas only creates the coroutines; they start here. They must run
        // together, since neither side can send 3 MiB through a 64 KiB window unless the other is
        // reading. The && waits for both.
        co_await (std::move(client_task) && std::move(server_task));
    }());
}

TEST_F(QuicLoopback, KeyingMaterialIsEqualOnBothSidesAndDiffersAcrossConnections) {
    runner.run([&]() -> asio::awaitable<void> {
        std::vector<std::vector<uint8_t>> client_keys;
        // Two rounds against the same host give two independent handshakes, whose keys are
        // compared after the loop.
        for (int i = 0; i < 2; ++i) {
            auto dialled = co_await connect_peer(host_address);
            CO_ASSERT_TRUE(dialled);
            auto accepted = co_await host->endpoint.accept();
            CO_ASSERT_TRUE(accepted);
            auto client_key =
                dialled->connection.export_keying_material("EXPORTER-quorvane-auth", 32);
            // Nothing is sent to agree on this value: each end derives it from its own TLS session
            // secrets with the same label and length. Equality therefore shows that both ends
            // share one session, and a different label must give different bytes.
            auto server_key = accepted->export_keying_material("EXPORTER-quorvane-auth", 32);
            CO_ASSERT_TRUE(client_key && server_key);
            EXPECT_EQ(client_key->size(), 32u);
            EXPECT_EQ(*client_key, *server_key);
            auto other_label =
                dialled->connection.export_keying_material("EXPORTER-quorvane-register", 32);
            CO_ASSERT_TRUE(other_label);
            EXPECT_NE(*other_label, *client_key);
            client_keys.push_back(*client_key);
        }
        EXPECT_NE(client_keys[0], client_keys[1]);
    }());
}

TEST_F(QuicLoopback, AConnectionOutlivesTheClientConfigurationItWasMadeWith) {
    runner.run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto client = open_endpoint(executor, test::loopback(0), std::nullopt);
        CO_ASSERT_TRUE(client);
        // The configuration, and with it the only other owner of its TLS credentials, is
        // gone before the handshake has begun.
        auto connecting = endpoint_connect(
            client->endpoint, test::client_config(peer_transport_config()), host_address);
        CO_ASSERT_TRUE(connecting);
        // endpoint_connect hands back a connection attempt that is still in progress; the
        // handshake is awaited here, when the temporary configuration passed above has already
        // been destroyed.
        auto established = co_await connecting->established();
        CO_ASSERT_TRUE(established) << established.error().full();
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        EXPECT_TRUE(co_await exchange_ping(*established, *accepted));
    }());
}

TEST_F(QuicLoopback, ThePeerSeesTheCloseCodeAndReason) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        EXPECT_FALSE(dialled->connection.peer_close_reason());
        // Data passes before the close on purpose. QUIC does not let handshake packets carry an
        // application's close code and reason, so a close sent too early could arrive without the
        // text this test compares.
        EXPECT_TRUE(co_await exchange_ping(dialled->connection, *accepted));

        accepted->close(2, "Не удалось запустить сеанс: нет экрана");
        const Error closed = co_await dialled->connection.closed();
        EXPECT_TRUE(closed.is(ErrorKind::Closed));
        EXPECT_EQ(closed.full(),
                  "другая сторона закрыла соединение с ошибкой 2: Не удалось запустить сеанс: нет "
                  "экрана");
        // full() wraps the code and the reason in a sentence for the user, while
        // peer_close_reason() gives the bare reason. Before the close it was empty.
        EXPECT_EQ(dialled->connection.peer_close_reason(),
                  "Не удалось запустить сеанс: нет экрана");
        // Operations after the close fail with the close.
        auto stream = co_await dialled->connection.open_bi();
        CO_ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().full(), closed.full());
        // The side that called close sees a text of its own, without code or reason, so the two
        // ends can be told apart in a message.
        EXPECT_EQ((co_await accepted->closed()).full(), "соединение закрыто этой стороной");
    }());
}

// A viewer behind a NAT whose mapping changes (a new port, or a new address) during the
// session: the host's close still reaches it where it is now, at once, and not as a silence
// that ends by the idle time-out.
TEST_F(QuicLoopback, TheCloseReachesAPeerThatMovedDuringTheSession) {
    const std::vector<std::pair<std::string, asio::ip::address_v4>> moves = {
        {"new port", asio::ip::address_v4::loopback()},
        {"new address", asio::ip::make_address_v4("127.0.0.2")}};
    for (const auto& [move, source] : moves) {
        SCOPED_TRACE(move);
        // The link is built anew for each move, so the second case starts from an unmoved mapping
        // and not from the first case's result.
        test::RebindingLink link(host_address);
        runner.run([&]() -> asio::awaitable<void> {
            auto dialled = co_await connect_peer(link.address());
            CO_ASSERT_TRUE(dialled);
            auto accepted = co_await host->endpoint.accept();
            CO_ASSERT_TRUE(accepted);
            EXPECT_TRUE(co_await exchange_ping(dialled->connection, *accepted));
            const SocketAddress before = link.towards_server();
            link.rebind(source);
            // Without this check the test could pass with no move at all, since a ping and a close
            // over an unchanged path would succeed as well.
            EXPECT_NE(link.towards_server(), before);
            // The viewer speaks from where it is now, and the host answers there.
            EXPECT_TRUE(co_await exchange_ping(dialled->connection, *accepted));

            accepted->close(3, "компьютер завершил сеанс");
            using namespace asio::experimental::awaitable_operators;
            auto closing = dialled->connection.closed();
            auto limit = sleep_for(1000ms);
            // The || finishes with whichever comes first and cancels the other. Index 0 is the
            // close and index 1 the one-second limit, which separates a close that was delivered
            // from a connection that merely fell silent.
            auto outcome = co_await (std::move(closing) || std::move(limit));
            CO_ASSERT_TRUE(outcome.index() == 0) << "no close within 1 s";
            const Error closed = std::get<0>(std::move(outcome));
            EXPECT_EQ(closed.full(),
                      "другая сторона закрыла соединение с ошибкой 3: компьютер завершил сеанс");
            EXPECT_EQ(dialled->connection.peer_close_reason(), "компьютер завершил сеанс");
        }());
    }
}

TEST_F(QuicLoopback, ALongCloseReasonArrivesCutAndClean) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        EXPECT_TRUE(co_await exchange_ping(dialled->connection, *accepted));
        // The text carries two control characters, a line feed and an escape. Only they are
        // expected to vanish; the printable rest of the escape sequence, [31m, stays. With 1500
        // two-byte letters added the reason is 3018 bytes long, too much for one ordinary
        // datagram.
        std::string reason = "строка\n\x1b[31m";
        for (int i = 0; i < 1500; ++i) {
            reason += "я";
        }
        accepted->close(2, reason);
        (void)co_await dialled->connection.closed();
        const auto seen = dialled->connection.peer_close_reason();
        CO_ASSERT_TRUE(seen);
        // 200 characters, without the control characters.
        std::string expected = "строка[31m";
        // Six letters and the four characters of [31m make 10, and 190 more make 200. The limit
        // counts characters, not bytes: the expected string takes 396 bytes in UTF-8, and no
        // letter is cut in half.
        for (int i = 0; i < 190; ++i) {
            expected += "я";
        }
        EXPECT_EQ(*seen, expected);
    }());
}

TEST_F(QuicLoopback, ACloseWithCodeZeroLeavesNoPeerCloseReason) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        EXPECT_TRUE(co_await exchange_ping(dialled->connection, *accepted));
        // Code 0 is an ordinary end. The reason still appears in brackets in the error text, but
        // peer_close_reason() stays empty, so a caller can treat a present reason as a failure
        // reported by the peer.
        dialled->connection.close(0, "bye");
        EXPECT_EQ((co_await accepted->closed()).full(),
                  "другая сторона завершила соединение (bye)");
        EXPECT_FALSE(accepted->peer_close_reason());
    }());
}

TEST_F(QuicLoopback, DroppingTheLastHandleClosesWithCodeZero) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        {
            // A stream keeps the connection open after its Connection handle went.
            auto stream = co_await dialled->connection.open_uni();
            CO_ASSERT_TRUE(stream);
            // This replaces the client's only Connection handle, while the endpoint inside dialled
            // stays alive. What follows therefore tests the hold of the stream alone.
            dialled->connection = Connection();
            EXPECT_TRUE(co_await stream->write_all(pattern(10, 0)));
            auto incoming = co_await accepted->accept_uni();
            CO_ASSERT_TRUE(incoming);
            std::vector<uint8_t> got(10);
            // The bytes are read before the scope ends, so the test does not depend on whether
            // data still in flight survives the close. Leaving the scope destroys the client's
            // stream, its last hold on the connection.
            EXPECT_TRUE(co_await incoming->read_exact(got));
        }
        const Error closed = co_await accepted->closed();
        EXPECT_EQ(closed.full(), "другая сторона завершила соединение");
        EXPECT_FALSE(accepted->peer_close_reason());
    }());
}

TEST_F(QuicLoopback, ReleasingTheEndpointEndsItsConnections) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        // A second handle is kept so that the connection cannot end because its last handle went;
        // only the release of the endpoint can end it. It also lets the test look at the local
        // side afterwards.
        auto client = dialled->connection;
        // Assigning a newly bound endpoint drops the old one in place, while dialled and its
        // connection remain.
        dialled.value().endpoint =
            std::move(*bind_endpoint(co_await asio::this_coro::executor, false));
        EXPECT_EQ((co_await accepted->closed()).full(), "другая сторона завершила соединение");
        EXPECT_TRUE((co_await client.closed()).is(ErrorKind::Closed));
        auto stream = co_await client.open_bi();
        EXPECT_FALSE(stream);
    }());
}

TEST_F(QuicLoopback, CloseEndpointClosesEveryConnectionWithItsReason) {
    runner.run([&]() -> asio::awaitable<void> {
        auto first = co_await connect_peer(host_address);
        auto first_accepted = co_await host->endpoint.accept();
        auto second = co_await connect_peer(host_address);
        auto second_accepted = co_await host->endpoint.accept();
        // One check covers all four results, since both connections must exist before the endpoint
        // closes. Each accept directly follows its own dial, which keeps the pairs matched.
        CO_ASSERT_TRUE(first && second && first_accepted && second_accepted);
        EXPECT_TRUE(co_await exchange_ping(first->connection, *first_accepted));
        EXPECT_TRUE(co_await exchange_ping(second->connection, *second_accepted));
        close_endpoint(*host, "viewer stopped");
        EXPECT_EQ((co_await first->connection.closed()).full(),
                  "другая сторона завершила соединение (viewer stopped)");
        EXPECT_EQ((co_await second->connection.closed()).full(),
                  "другая сторона завершила соединение (viewer stopped)");
        // After the close, accept returns an error instead of waiting, so an accept loop can end.
        auto accepted = co_await host->endpoint.accept();
        EXPECT_FALSE(accepted);
        // New connections are refused at once, not left to time out.
        const auto before = std::chrono::steady_clock::now();
        auto third = co_await connect_peer(host_address);
        CO_ASSERT_FALSE(third);
        // The bound tells an answered refusal from an attempt that waits for its time-out. The
        // text checked next confirms it: code 0x2 is the QUIC transport code for a refused
        // connection.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
        EXPECT_EQ(third.error().full(),
                  fmt::format("не удалось подключиться к {}: другая сторона прервала соединение: в "
                              "подключении отказано (код 0x2)",
                              host_address));
    }());
}

TEST_F(QuicLoopback, ReadsFailCleanlyOnResetEarlyEndStopAndClose) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        auto& client = dialled->connection;
        auto& server = *accepted;
        // At 100 bytes the buffer is larger than what any stream below sends before its failure
        // (10, 30 or nothing), so read_exact cannot be satisfied and has to report how the stream
        // ended.
        std::vector<uint8_t> buffer(100);

        // Reset by the peer while the reader waits for more.
        auto reset_stream = co_await client.open_uni();
        CO_ASSERT_TRUE(reset_stream);
        EXPECT_TRUE(co_await reset_stream->write_all(pattern(10, 0)));
        auto reset_incoming = co_await server.accept_uni();
        CO_ASSERT_TRUE(reset_incoming);
        // The reset comes only after the peer has accepted the stream, so the test exercises a
        // known stream being reset and not one whose first data might be dropped with it.
        reset_stream->reset(7);
        auto after_reset = co_await reset_incoming->read_exact(buffer);
        CO_ASSERT_FALSE(after_reset);
        EXPECT_EQ(after_reset.error().full(), "другая сторона сбросила поток (ошибка 7)");

        // The stream ends before the read is satisfied.
        auto short_stream = co_await client.open_uni();
        CO_ASSERT_TRUE(short_stream);
        EXPECT_TRUE(co_await short_stream->write_all(pattern(30, 0)));
        EXPECT_TRUE(co_await short_stream->finish());
        auto short_incoming = co_await server.accept_uni();
        CO_ASSERT_TRUE(short_incoming);
        auto early = co_await short_incoming->read_exact(buffer);
        CO_ASSERT_FALSE(early);
        // A finished stream that is too short has its own error kind, which lets callers tell an
        // early end from a reset or a lost connection.
        EXPECT_TRUE(early.error().is(ErrorKind::EarlyEof));
        EXPECT_EQ(early.error().full(), "early eof");

        // The reader stops the stream: the writer is told.
        auto stopped = co_await client.open_bi();
        CO_ASSERT_TRUE(stopped);
        EXPECT_TRUE(co_await stopped->send.write_all(pattern(10, 0)));
        auto stopped_incoming = co_await server.accept_bi();
        CO_ASSERT_TRUE(stopped_incoming);
        stopped_incoming->recv.stop(9);
        // The status must begin as success, or the loop below would not be entered. The stop
        // request needs time to travel, so the first writes may still succeed; up to 100 tries
        // with 5 ms pauses leave about half a second for it to arrive.
        Status written;
        for (int i = 0; i < 100 && written; ++i) {
            written = co_await stopped->send.write_all(pattern(1000, 0));
            co_await sleep_for(5ms);
        }
        CO_ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().full().starts_with("другая сторона остановила поток"))
            << written.error().full();

        // The connection closes while a read waits.
        auto waiting = co_await client.open_bi();
        CO_ASSERT_TRUE(waiting);
        EXPECT_TRUE(co_await waiting->send.write_all(pattern(1, 0)));
        auto waiting_incoming = co_await server.accept_bi();
        CO_ASSERT_TRUE(waiting_incoming);
        auto close_later = [&]() -> asio::awaitable<void> {
            co_await sleep_for(50ms);
            server.close(3, "gone");
        };
        // The close is spawned beside this coroutine because the next statement suspends in the
        // read; closing first would not test a read that is already waiting. The 50 ms give that
        // read time to begin.
        asio::co_spawn(co_await asio::this_coro::executor, close_later(), asio::detached);
        auto lost = co_await waiting->recv.read_exact(buffer);
        CO_ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error().full(), "другая сторона закрыла соединение с ошибкой 3: gone");
    }());
}

TEST_F(QuicLoopback, FramesTravelOnQuicStreams) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        auto stream = co_await dialled->connection.open_bi();
        CO_ASSERT_TRUE(stream);
        // 70000 does not fit in 16 bits, so the frame also exercises the upper bytes of the length
        // prefix.
        const auto message = pattern(70'000, 8);
        EXPECT_TRUE(co_await quorvane::proto::write_frame(*stream, message));
        // A length over the limit, then a frame cut short by the end of the stream.
        const std::vector<uint8_t> oversized{0x01, 0x00, 0x10, 0x00};
        EXPECT_TRUE(co_await stream->send.write_all(oversized));
        auto incoming = co_await accepted->accept_bi();
        CO_ASSERT_TRUE(incoming);
        auto frame = co_await quorvane::proto::read_frame(*incoming);
        CO_ASSERT_TRUE(frame);
        EXPECT_TRUE(*frame == message);
        auto refused = co_await quorvane::proto::read_frame(*incoming);
        CO_ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "слишком большое сообщение: 1048577 байт");

        auto cut = co_await dialled->connection.open_uni();
        CO_ASSERT_TRUE(cut);
        // The prefix 10 00 00 00 announces 16 bytes, two follow, and finish ends the stream. The
        // error counts only the message's bytes, not the prefix, hence 2 and not 6.
        const std::vector<uint8_t> partial{0x10, 0x00, 0x00, 0x00, 0x01, 0x02};
        EXPECT_TRUE(co_await cut->write_all(partial));
        EXPECT_TRUE(co_await cut->finish());
        auto cut_incoming = co_await accepted->accept_uni();
        CO_ASSERT_TRUE(cut_incoming);
        // Two bytes of the message's sixteen came.
        auto early = co_await quorvane::proto::read_frame(*cut_incoming);
        CO_ASSERT_FALSE(early);
        EXPECT_EQ(early.error().full(), "stream finished early (2 bytes read)");
        EXPECT_TRUE(early.error().is(ErrorKind::EarlyEof));
    }());
}

TEST_F(QuicLoopback, ACancelledReadLeavesTheConnectionWorking) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        auto stream = co_await dialled->connection.open_bi();
        CO_ASSERT_TRUE(stream);
        EXPECT_TRUE(co_await stream->send.write_all(pattern(4, 0)));
        auto incoming = co_await accepted->accept_bi();
        CO_ASSERT_TRUE(incoming);

        using namespace asio::experimental::awaitable_operators;
        std::vector<uint8_t> buffer(4);
        auto read = incoming->recv.read_exact(buffer);
        auto timeout = sleep_for(100ms);
        // The first race is the control: the four bytes were already sent, so the read should win.
        // It also empties the stream, so the second read has nothing to take and loses to the
        // timer.
        auto first = co_await (std::move(read) || std::move(timeout));
        EXPECT_EQ(first.index(), 0u);  // the data was there
        auto second_read = incoming->recv.read_exact(buffer);
        auto second_timeout = sleep_for(100ms);
        auto second = co_await (std::move(second_read) || std::move(second_timeout));
        EXPECT_EQ(second.index(), 1u);  // nothing came: the read was cancelled

        const auto later = pattern(4, 9);
        EXPECT_TRUE(co_await stream->send.write_all(later));
        // The same stream and buffer are used again. All four new bytes must arrive here, which
        // would fail if the cancelled read were still registered and took some of them.
        EXPECT_TRUE(co_await incoming->recv.read_exact(buffer));
        EXPECT_EQ(buffer, later);
    }());
}

// A task that waits for the connection's end, a stream or a new connection in a select that
// another branch wins, pass after pass, leaves no waiter behind; the waits still work after.
TEST_F(QuicLoopback, WaitsGivenUpInASelectLeaveNothingBehind) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        const Connection& connection = dialled->connection;
        for (int pass = 0; pass < 2000; ++pass) {
            // Nobody closes, opens a stream or dials during the loop, so the first three waits
            // cannot complete and the yield, index 3, has to win. Each pass abandons three waits;
            // if they stayed registered, 2000 passes would leave 6000.
            auto event = co_await quorvane::select(connection.closed(), connection.accept_bi(),
                                                   host->endpoint.accept(), quorvane::yield_now());
            CO_ASSERT_TRUE(event.index() == 3u) << event.index();
        }
        const size_t on_connection = co_await connection.waiting_tasks();
        const size_t on_endpoint = co_await host->endpoint.waiting_accepts();
        EXPECT_EQ(on_connection, 0u);
        EXPECT_EQ(on_endpoint, 0u);

        auto stream = co_await accepted->open_bi();
        CO_ASSERT_TRUE(stream);
        // The write makes the new stream visible to the other side; without it the accept_bi below
        // would have nothing to return.
        CO_ASSERT_TRUE(co_await stream->send.write_all(pattern(4, 1)));
        EXPECT_TRUE(co_await connection.accept_bi());
        accepted->close(0, "");
        const Error ended = co_await connection.closed();
        EXPECT_TRUE(ended.is(ErrorKind::Closed)) << ended.full();
    }());
}

TEST_F(QuicLoopback, RoundTripTimeIsMeasured) {
    runner.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(host_address);
        CO_ASSERT_TRUE(dialled);
        // A completed handshake already includes a round trip, so a measurement is expected
        // without sending any data. Over loopback it must be above zero and well under a second.
        EXPECT_GT(dialled->connection.rtt().count(), 0);
        EXPECT_LT(dialled->connection.rtt(), 1s);
    }());
}

// The task owns the connection: when its handle goes, the task is cancelled
// where it waits, its frame unwinds, and the connection closes with code 0.
TEST(QuicTasks, DroppingTheTaskThatHoldsAConnectionClosesIt) {
    // The test needs spawn, whose handle owns the task, so it brings its own runtime. The test
    // body itself is no coroutine, which is why it uses block_on and the plain ASSERT macros.
    quorvane::Runtime runtime(quorvane::RuntimeFlavor::MultiThread, 2);
    auto host = *open_host_endpoint(runtime.executor(), 0, false);
    const auto address = test::loopback(host->local_addr()->port());
    auto read_outcome = std::make_shared<std::string>();
    // The address and the outcome pointer are captured by value, and the lambda is a named local
    // because the running coroutine reads its captures through it. The shared string outlives the
    // task's frame, so it can be checked after the cancellation.
    auto viewer = [address, read_outcome]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(address);
        if (!dialled) {
            co_return;
        }
        auto stream = co_await dialled->connection.open_bi();
        if (!stream || !co_await stream->send.write_all(pattern(1, 0))) {
            co_return;
        }
        std::vector<uint8_t> never(1);
        // Nothing comes: the task waits here until it is cancelled.
        auto read = co_await stream->recv.read_exact(never);
        *read_outcome = read ? "read" : read.error().full();
    };
    auto handle = runtime.spawn(viewer());
    // The host keeps its side of the stream open, sending nothing.
    auto host_stream = std::make_shared<BiStream>();
    auto accept_viewer = [&host, host_stream]() -> asio::awaitable<Result<Connection>> {
        auto accepted = co_await host->endpoint.accept();
        if (accepted) {
            auto stream = co_await accepted->accept_bi();
            if (stream) {
                *host_stream = std::move(*stream);
            }
        }
        co_return accepted;
    };
    // Returning from block_on means the host has the viewer's stream, and so the viewer has
    // connected and written its byte before the handle is dropped.
    auto accepted = runtime.block_on(accept_viewer());
    ASSERT_TRUE(accepted) << accepted.error().full();
    const Connection server = *accepted;

    // Assigning an empty handle drops the only one and cancels the task. read_exact reports this
    // as an error value, so the coroutine still records the text before its locals, the connection
    // among them, are destroyed.
    handle = {};
    auto closed = [server]() -> asio::awaitable<std::string> {
        co_return (co_await server.closed()).full();
    };
    auto text = runtime.block_on(closed());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "другая сторона завершила соединение");
    // Reading the string here is ordered by the close: the task writes it before its frame
    // releases the connection, and the server has already seen that connection end.
    EXPECT_EQ(*read_outcome, "task was cancelled");
}

}  // namespace
}  // namespace quorvane::net
