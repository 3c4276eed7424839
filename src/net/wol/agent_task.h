// The wake agent's task on the host endpoint's shared socket: it refreshes this PC's
// networks every 10 s, announces the PC on each of them with a signed beacon, and keeps the
// beacons of other PCs as neighbours.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "net/device_key.h"
#include "net/endpoint.h"
#include "net/wol/wake_agent.h"

namespace quorvane::net::wol {

inline constexpr std::chrono::seconds kAgentTick{10};
// How long a beacon send may wait before it is given up.
inline constexpr std::chrono::seconds kBeaconSendLimit{1};
// The neighbour file is rewritten at least this often while the agent runs.
inline constexpr std::chrono::seconds kNeighbourWriteEvery{60};
inline constexpr uint16_t kBeaconPort = 26660;

// Loads the neighbours kept for this device key in `data_folder`, takes over the endpoint's
// control datagrams (an earlier agent's task ends) and starts the agent's task on
// `executor`. The task ends when the agent or the endpoint is no longer held.
std::shared_ptr<WakeAgent> start_wake_agent(const asio::any_io_executor& executor,
                                            const std::shared_ptr<SocketEndpoint>& endpoint,
                                            std::shared_ptr<const DeviceKey> key,
                                            const std::filesystem::path& data_folder,
                                            NetworkLister list_networks,
                                            AgentServices services = {},
                                            std::chrono::steady_clock::duration tick = kAgentTick);

// Sends this PC's beacon on every current network: to its directed broadcast on port 26660,
// or only to `target` on the networks that contain it.
asio::awaitable<void> send_lan_beacons(const WakeAgent& agent, const SocketEndpoint& endpoint,
                                       std::optional<SocketAddress> target = std::nullopt);

}  // namespace quorvane::net::wol
