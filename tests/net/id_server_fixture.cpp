/*
 * Sets up a fake ID server with its own certificate authority and gives tests blocking calls to
 * connect to it, accept the connection and pass messages over it. The network work is done in
 * coroutines that runtime_ runs to their end, so a test reads as plain sequential code. connect()
 * yields the client's side and accept() the server's; exchange() sends a request one way and an
 * answer back to prove that the pair works. Log records gather in log_, where logged() searches
 * them.
 */
#include "id_server_fixture.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "proto/frames.h"
#include "support/eventually.h"

namespace quorvane::net::test {

using quorvane::proto::RvClientMessage;
using quorvane::proto::RvServerMessage;

void IdServerTest::SetUp() {
    ASSERT_NE(quorvane::test::log_capture(), nullptr);
    // Throws away records of earlier tests, which logged() could otherwise take for this one's.
    quorvane::test::log_capture()->take();
    // The names a test writes for its servers are its own.
    forget_server_names();
    auto ca = make_test_ca("Quorvane test ID servers");
    ASSERT_TRUE(ca) << ca.error().full();
    ca_ = std::move(*ca);
    const auto anchors = anchors_dir_.path() / "id-servers.pem";
    std::ofstream(anchors) << ca_.pem;
    // The file is written and closed before the variable names it, and the variable is set before
    // the server starts. As a member it stays set after SetUp returns.
    anchors_env_ =
        std::make_unique<quorvane::test::ScopedEnv>("QUORVANE_TEST_RV_ANCHORS", anchors.string());
    server_ = start_server(server_options());
    ASSERT_NE(server_, nullptr);
    auto client = bind_endpoint(runtime_.executor(), false);
    ASSERT_TRUE(client) << client.error().full();
    client_ = std::make_unique<SocketEndpoint>(std::move(*client));
}

void HostRegistrationTest::SetUp() {
    IdServerTest::SetUp();
    // A failed ASSERT returns just from the function it stands in, so without this check the setup
    // would go on with a missing server or client.
    if (HasFatalFailure()) {
        return;
    }
    auto key = load_device_key();
    ASSERT_TRUE(key) << key.error().full();
    key_ = std::make_shared<const DeviceKey>(std::move(*key));
    auto endpoint = bind_endpoint(runtime_.executor(), false);
    ASSERT_TRUE(endpoint) << endpoint.error().full();
    endpoint_ = std::make_shared<SocketEndpoint>(std::move(*endpoint));
}

std::unique_ptr<FakeIdServer> IdServerTest::start_server(FakeIdServerOptions options) {
    auto server = FakeIdServer::start(runtime_.executor(), ca_, options);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // nullptr returned; callers have to check for it, as SetUp does.
    EXPECT_TRUE(server) << server.error().full();
    return server ? std::move(*server) : nullptr;
}

Result<Connection> IdServerTest::connect(SocketAddress address, ServerConnectLimits limits) {
    // Trusts the CA that signed for the test servers; the other overload lets a test supply
    // different anchors.
    return connect(address, ca_.pem, limits);
}

Result<Connection> IdServerTest::connect(SocketAddress address, std::string anchors,
                                         ServerConnectLimits limits) {
    return runtime_.block_on(connect_server(*client_, address, std::move(anchors), limits));
}

Result<Connection> IdServerTest::accept() {
    return runtime_.block_on(server_->quic().endpoint.accept());
}

// Plays both sides in one coroutine, so each step must be able to finish before the next begins.
// The connections are held by reference and must outlive it, which exchange() ensures by blocking
// until the end.
asio::awaitable<Status> exchange_request(const Connection& client, const Connection& server) {
    auto stream = co_await client.open_bi();
    if (!stream) {
        co_return fail(std::move(stream).error().context("open"));
    }
    const RvClientMessage request = RvClientMessage::GetStatus{{123456789}};
    // The request has to be written before accept_bi() is awaited: opening a QUIC stream sends
    // nothing by itself, and the peer learns of it from the first data.
    auto written = co_await quorvane::proto::write_rv_message(*stream, request);
    if (!written) {
        co_return fail(std::move(written).error().context("write request"));
    }
    auto incoming = co_await server.accept_bi();
    if (!incoming) {
        co_return fail(std::move(incoming).error().context("accept stream"));
    }
    auto received = co_await quorvane::proto::read_rv_client_message(*incoming);
    if (!received) {
        co_return fail(std::move(received).error().context("read request"));
    }
    if (!(*received == request)) {
        co_return fail("the request changed on the way");
    }
    // An error is a sufficient answer, since the aim is to carry a message back unchanged, not to
    // look up the ID.
    const RvServerMessage answer = RvServerMessage::Error{"нет такого ID"};
    written = co_await quorvane::proto::write_rv_server_message(*incoming, answer);
    if (!written) {
        co_return fail(std::move(written).error().context("write answer"));
    }
    auto reply = co_await quorvane::proto::read_rv_message(*stream);
    if (!reply) {
        co_return fail(std::move(reply).error().context("read answer"));
    }
    if (!(*reply == answer)) {
        co_return fail("the answer changed on the way");
    }
    co_return Status{};
}

Status IdServerTest::exchange(const Connection& client, const Connection& server) {
    return runtime_.block_on(exchange_request(client, server));
}

Status IdServerTest::exchange(const Connection& client) {
    // Takes the connection that accept() yields, so client must already be connected and not yet
    // accepted. With several waiting, accept them first and use the other overload.
    auto server = accept();
    if (!server) {
        return fail(std::move(server).error().context("accept"));
    }
    return exchange(client, *server);
}

bool IdServerTest::eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit) {
    return quorvane::test::eventually(condition, limit);
}

bool IdServerTest::logged(quorvane::LogLevel level, std::string_view target,
                          std::string_view message) {
    // take() empties the capture, so the records are kept in log_. A later call can then still
    // find a message that arrived before an earlier one.
    auto fresh = quorvane::test::log_capture()->take();
    log_.insert(log_.end(), std::make_move_iterator(fresh.begin()),
                std::make_move_iterator(fresh.end()));
    return std::any_of(log_.begin(), log_.end(), [&](const auto& record) {
        return record.level == level && record.target == target &&
               record.message.starts_with(message);
    });
}

}  // namespace quorvane::net::test
