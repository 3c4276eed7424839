// A client endpoint beside a fake ID server, for the tests of connections to
// ID servers and of the tunnels they open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "async_test.h"
#include "common/runtime/runtime.h"
#include "net/device_key.h"
#include "net/rendezvous/limits.h"
#include "net/rendezvous_connection.h"
#include "support/log_capture.h"
#include "support/net/fake_id_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::net::test {

// One request from the client on a new stream and one answer back, each
// checked on arrival.
asio::awaitable<Status> exchange_request(const Connection& client, const Connection& server);

class IdServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // How the fixture's own server `server_` is started.
    virtual FakeIdServerOptions server_options() const { return {}; }

    Result<Connection> connect(SocketAddress address, ServerConnectLimits limits = {});
    Result<Connection> connect(SocketAddress address, std::string anchors,
                               ServerConnectLimits limits = {});
    // The server's side of the next connection that reached it.
    Result<Connection> accept();
    // One request from the client on a new stream and one answer back, each
    // checked on arrival.
    Status exchange(const Connection& client, const Connection& server);
    // `accept`, then `exchange`.
    Status exchange(const Connection& client);

    // Whether `condition` became true within `limit`, looking every 10 ms.
    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Whether the process logged, since the test began, a record whose text
    // begins with `message`.
    bool logged(quorvane::LogLevel level, std::string_view target, std::string_view message);

    // Starts one more fake server that the test's CA vouches for.
    std::unique_ptr<FakeIdServer> start_server(FakeIdServerOptions options = {});

    quorvane::Runtime runtime_{quorvane::RuntimeFlavor::MultiThread, 4};
    TestCa ca_;
    // The CA's certificate as the program's ID-server anchors for this test.
    quorvane::test::TempDir anchors_dir_;
    std::unique_ptr<quorvane::test::ScopedEnv> anchors_env_;
    std::unique_ptr<FakeIdServer> server_;
    std::unique_ptr<SocketEndpoint> client_;
    std::vector<quorvane::test::LogRecord> log_;
};

// A host beside the fake ID server: its device key and an endpoint of its own to register from.
class HostRegistrationTest : public IdServerTest {
  protected:
    void SetUp() override;

    std::shared_ptr<const DeviceKey> key_;
    std::shared_ptr<SocketEndpoint> endpoint_;
    rendezvous::RendezvousLimits limits_;
};

}  // namespace quorvane::net::test
