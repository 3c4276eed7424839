/*
 * Opens client and server endpoints on the fixture's simulated network.
 */
#include "sim_fixture.h"

#include "quic_pair.h"

namespace quorvane::net::test {

SocketAddress SimTest::address(std::string_view ip, uint16_t port) const {
    return SocketAddress(asio::ip::make_address(ip), port);
}

SocketEndpoint SimTest::open(SocketAddress local, std::shared_ptr<const TransportConfig> server,
                             std::vector<std::string> alpn) {
    std::optional<ServerConfig> config;
    // Without transport settings the config stays empty, which makes the endpoint a client.
    if (server) {
        auto certificate = quic::generate_self_signed("quorvane");
        EXPECT_TRUE(certificate);
        auto crypto = quic::ServerCryptoConfig::create(*certificate, *certificate, alpn);
        EXPECT_TRUE(crypto);
        config = ServerConfig{*crypto, std::move(server)};
    }
    auto executor = io_.get_executor();
    // The endpoint gets the fixture's clock, so its timers move only as the test advances
    // simulated time.
    return open_endpoint(executor, network_.bind(executor, local), std::move(config), clock_);
}

}  // namespace quorvane::net::test
