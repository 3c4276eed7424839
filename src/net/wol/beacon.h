// The LAN beacon by which a wake agent announces itself on one of its networks: the bytes
// its signature covers, its check, and signing one.
#pragma once

#include <cstdint>

#include "net/device_key.h"
#include "proto/compact.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

// The longest MAC text a beacon may carry (six pairs joined by ":").
inline constexpr size_t kMaxBeaconMacBytes = 17;

// "quorvane/wake/lan/1" followed by key, mac, ip, prefix and at (not the signature).
quorvane::proto::Bytes beacon_signing_bytes(const quorvane::proto::Beacon& beacon);

// True for a 32-byte key, a 64-byte signature, a MAC text of at most 17 bytes that reads,
// a prefix of 1 to 30 and a signature by `key` over the signing bytes; checked in that order.
bool verify_beacon(const quorvane::proto::Beacon& beacon);

// A beacon of this PC on one network, signed with its device key.
quorvane::proto::Beacon sign_beacon(const DeviceKey& key, std::string mac,
                                    quorvane::proto::Ipv4Addr ip, uint8_t prefix, uint64_t at);

}  // namespace quorvane::net::wol
