// Waking through a relay in the target's network: both directions authenticated with
// HMAC-SHA256 under the relay key, over data bound to the connection's TLS session.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/quic/connection.h"
#include "net/rendezvous_connection.h"
#include "net/wol/relay_settings.h"
#include "net/wol/wake_profile.h"

namespace quorvane::net::wol {

inline constexpr std::string_view kWakeFinishedReason = "wake finished";

// The time limits of the relay conversation; tests shorten them.
struct RelayWakeLimits {
    std::chrono::milliseconds whole{15'000};
    ServerConnectLimits connect;
};

// "wake-request-v1" (or "wake-sent-v1" when `sent`), 32 bytes exported from the connection
// with "EXPORTER-quorvane-wake-v1" and the canonical MAC text as context, and that text.
quorvane::Result<std::vector<uint8_t>> relay_auth_data(const Connection& connection,
                                                       std::string_view mac, bool sent);

// HMAC-SHA256 of `data` under the relay key.
std::vector<uint8_t> relay_tag(const RelayKey& key, std::span<const uint8_t> data);

// Checks the relay's confirmation tag (in constant time).
quorvane::Status verify_relay_sent(const Connection& connection, std::string_view key,
                                   std::string_view mac, std::span<const uint8_t> proof);

// Asks the profile's relay to send the magic packets into its network; gives the text to
// show the user.
asio::awaitable<quorvane::Result<std::string>> wake_through_relay(Profile profile,
                                                                  RelayWakeLimits limits = {});

}  // namespace quorvane::net::wol
