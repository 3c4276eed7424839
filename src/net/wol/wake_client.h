// Waking one saved computer by its wake profile: magic packets from this PC (Local), through
// the profile's relay (Relay), or through a helper on the computer's own network that the ID
// servers find (Automatic), which proves its work with a signed receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/endpoint.h"
#include "net/rendezvous_connection.h"
#include "net/wol/relay_wake.h"
#include "net/wol/wake_profile.h"
#include "proto/rv_messages.h"

namespace quorvane::net::wol {

// The time limits of the roads; tests shorten them.
struct WakeClientLimits {
    std::chrono::milliseconds search{35'000};
    std::chrono::milliseconds query{8'000};
    std::chrono::milliseconds attempt{7'000};
    ServerConnectLimits connect;
    RelayWakeLimits relay;
};

inline constexpr size_t kMaxWakeHelpers = 8;

// Wakes the computer by its effective mode; gives the text to show the user.
asio::awaitable<quorvane::Result<std::string>> wake_saved_computer(Profile profile,
                                                                   WakeClientLimits limits = {});

// The Automatic road alone.
asio::awaitable<quorvane::Result<std::string>> wake_through_helpers(Profile profile,
                                                                    WakeClientLimits limits = {});

// The connection proof of an AutoWake: the wake key's signature over
// "quorvane/wake/connection/1" and 32 bytes exported from `connection` with
// "EXPORTER-quorvane-auto-wake-v1" and the request hash as context.
quorvane::Result<std::vector<uint8_t>> auto_wake_proof_bytes(const Connection& connection,
                                                             std::span<const uint8_t> request_hash);

}  // namespace quorvane::net::wol
