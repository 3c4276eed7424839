// Endpoints of this process on a simulated network and clock: a test of a
// rule of many seconds runs in milliseconds and does not depend on how busy
// the machine is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "async_test.h"
#include "net/endpoint.h"
#include "support/manual_clock.h"
#include "support/net/sim_network.h"

namespace quorvane::net::test {

class SimTest : public ::testing::Test {
  protected:
    static constexpr uint64_t kSeed = 20260101;

    SocketAddress address(std::string_view ip, uint16_t port) const;
    // A client endpoint, or a server endpoint with a fresh certificate when
    // `server` transport settings are given, bound to `local` on the network.
    SocketEndpoint open(SocketAddress local,
                        std::shared_ptr<const TransportConfig> server = nullptr,
                        std::vector<std::string> alpn = {"quorvane/1"});
    // Runs `task` on the simulated clock until it ends.
    void run(asio::awaitable<void> task) { run_simulated(io_, clock_, std::move(task)); }
    // Simulated time since the test began.
    std::chrono::nanoseconds elapsed() const { return clock_.now() - start_; }

    // In this order: the executor outlives the clock and the network, which
    // outlive what runs on them.
    asio::io_context io_;
    quorvane::test::ManualClock clock_;
    const quorvane::MonotonicInstant start_ = clock_.now();
    SimNetwork network_{io_.get_executor(), clock_, kSeed};
};

}  // namespace quorvane::net::test
