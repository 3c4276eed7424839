// The password exchange over a real QUIC connection: its proofs bind to the
// connection's TLS exporter on both sides.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "async_test.h"
#include "common/hex.h"
#include "net/auth.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "proto/frames.h"
#include "quic_pair.h"

namespace quorvane::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using quorvane::proto::HostMessage;
using quorvane::proto::ViewerMessage;

TEST(PasswordExchangeOverQuic, ViewerWithIdentityIsAdmitted) {
    // Declared first, so destroyed last: the endpoint runs on this executor and must be gone
    // before the threads stop.
    test::AsyncRunner runner;
    auto host = *open_host_endpoint(runner.executor(), 0, false);
    // The address to dial takes the port that the endpoint reports, so no fixed port has to be
    // free.
    const auto address = test::loopback(host->local_addr()->port());
    auto key = load_device_key();
    ASSERT_TRUE(key);
    const ViewerIdentity identity{std::make_shared<const DeviceKey>(std::move(*key)), "ноутбук"};
    const quorvane::proto::SessionInfo info{"компьютер", 1280, 720, {}, "libx264", 0x0b6f};

    // Both stay empty when their coroutine ends early at CO_ASSERT_TRUE, so the checks below test
    // the optional first and the Result inside it second.
    std::optional<Result<quorvane::proto::SessionInfo>> viewer_result;
    std::optional<Result<HostExchangeOutcome>> host_result;
    auto viewer_side = [&]() -> asio::awaitable<void> {
        auto dialled = co_await connect_peer(address);
        CO_ASSERT_TRUE(dialled);
        auto stream = co_await dialled->connection.open_bi();
        CO_ASSERT_TRUE(stream);
        // The typed password carries spaces that the host's one-time password lacks: " 4f g7 9k "
        // has to match "4fg79k".
        viewer_result = co_await authenticate_viewer(dialled->connection, stream->send,
                                                     stream->recv, " 4f g7 9k ", &identity);
    };
    auto host_side = [&]() -> asio::awaitable<void> {
        auto accepted = co_await host->endpoint.accept();
        CO_ASSERT_TRUE(accepted);
        auto stream = co_await accepted->accept_bi();
        CO_ASSERT_TRUE(stream);
        auto first = co_await quorvane::proto::read_frame(stream->recv);
        CO_ASSERT_TRUE(first);
        auto hello = quorvane::proto::decode_viewer_message(*first);
        CO_ASSERT_TRUE(hello && hello->is<ViewerMessage::Hello2>());
        const HostPasswords passwords{"4fg79k", "постоянный пароль"};
        host_result = co_await host_password_exchange(
            *accepted, stream->send, stream->recv, *hello->get<ViewerMessage::Hello2>(), passwords);
        // authenticate_viewer returns the SessionInfo, so the viewer's side cannot succeed until
        // the host sends it after the exchange.
        const HostMessage session = HostMessage::SessionInfo{info};
        auto sent = co_await quorvane::proto::write_host_message(stream->send, session);
        EXPECT_TRUE(sent);
        // Keep the connection until the viewer has read everything.
        co_await accepted->closed();
    };
    // The && starts both coroutines and waits for both, on the one strand that run makes, so they
    // do not touch the captured locals at the same time. The lambda's temporary object lives until
    // run returns, which keeps its captures valid.
    runner.run([&]() -> asio::awaitable<void> { co_await (viewer_side() && host_side()); }());

    ASSERT_TRUE(host_result && *host_result);
    // Throws if the outcome is WrongPassword, so the test fails here with no admission to compare.
    const auto& admitted = std::get<ViewerAdmitted>(**host_result);
    EXPECT_EQ(admitted.password, AdmittingPassword::OneTime);
    EXPECT_EQ(admitted.device, quorvane::hex_string(identity.key->public_key()));
    EXPECT_EQ(admitted.name, "ноутбук");
    ASSERT_TRUE(viewer_result && *viewer_result) << viewer_result->error().full();
    EXPECT_EQ(**viewer_result, info);
}

}  // namespace
}  // namespace quorvane::net
