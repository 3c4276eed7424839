/*
 * Opens QUIC endpoints on loopback for tests and makes the bytes they send. The server takes a
 * port the system picks; connect_pair reads that port back, dials it from a new client endpoint
 * and then accepts the same connection on the server. A failed open, dial, handshake or accept
 * ends it with that step's error. exchange_ping takes the two connections and echoes one byte
 * between them.
 */
#include "quic_pair.h"

#include <asio/this_coro.hpp>

#include "net/connect.h"

namespace quorvane::net::test {

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // The factor 7 alone repeats every 256 bytes; the second term moves each 512-byte block on
        // by 13. With seed 1, offset 0 gives 1 and offset 512 gives 14.
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9) * 13);
    }
    return bytes;
}

Result<std::shared_ptr<SocketEndpoint>> open_server(
    asio::any_io_executor executor, std::shared_ptr<const TransportConfig> transport,
    std::vector<std::string> alpn) {
    auto certificate = QV_TRY(quic::generate_self_signed("quorvane"));
    auto crypto = QV_TRY(quic::ServerCryptoConfig::create(certificate, certificate, alpn));
    ServerConfig server{std::move(crypto), transport ? transport : peer_transport_config()};
    auto opened = QV_TRY(open_endpoint(std::move(executor), loopback(0), std::move(server)));
    return std::make_shared<SocketEndpoint>(std::move(opened));
}

ClientConfig client_config(std::shared_ptr<const TransportConfig> transport,
                           std::vector<std::string> alpn) {
    return ClientConfig{*client_crypto_config(std::move(alpn)),
                        transport ? transport : peer_transport_config()};
}

SocketAddress loopback(uint16_t port) {
    return SocketAddress(asio::ip::address_v4::loopback(), port);
}

asio::awaitable<Result<ConnectedPair>> connect_pair(SocketEndpoint& server,
                                                    const ClientConfig& config) {
    auto executor = co_await asio::this_coro::executor;
    auto client_endpoint = open_endpoint(executor, loopback(0), std::nullopt);
    if (!client_endpoint) {
        co_return fail(std::move(client_endpoint).error());
    }
    auto connecting =
        endpoint_connect(client_endpoint->endpoint, config, loopback(server.local_addr()->port()));
    if (!connecting) {
        co_return fail(std::move(connecting).error());
    }
    auto client = co_await connecting->established();
    if (!client) {
        co_return fail(std::move(client).error());
    }
    // One coroutine drives both sides, so the server endpoint has to do its part of the handshake
    // before accept() is called here.
    auto accepted = co_await server.endpoint.accept();
    if (!accepted) {
        co_return fail(std::move(accepted).error());
    }
    co_return ConnectedPair{std::move(*client_endpoint), std::move(*client), std::move(*accepted)};
}

asio::awaitable<bool> exchange_ping(const Connection& client, const Connection& server) {
    auto stream = co_await client.open_bi();
    if (!stream || !co_await stream->send.write_all(pattern(1, 5))) {
        co_return false;
    }
    auto incoming = co_await server.accept_bi();
    std::vector<uint8_t> byte(1);
    if (!incoming || !co_await incoming->recv.read_exact(byte) ||
        !co_await incoming->send.write_all(byte)) {
        co_return false;
    }
    // read_exact asks for just the one byte, so neither side has to finish the stream.
    co_return static_cast<bool>(co_await stream->recv.read_exact(byte));
}

}  // namespace quorvane::net::test
