// A host's signed permission for one viewer wake key to wake its adapters: the bytes its
// signature covers and the checks a viewer makes before keeping it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/error.h"
#include "net/device_key.h"
#include "proto/compact.h"
#include "proto/session_records.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

// Seconds since 1970-01-01 UTC of the system clock; 0 for any earlier time.
uint64_t unix_now_seconds();
// Where checks read the time; tests fix it.
using UnixClock = std::function<uint64_t()>;

// The longest a grant may be valid: 90 days, plus 5 minutes of clock difference when checked.
inline constexpr uint64_t kGrantLifetimeSeconds = 7'776'000;
inline constexpr uint64_t kGrantLifetimeToleranceSeconds = 7'776'300;
inline constexpr size_t kMaxGrantMacs = 16;

// "quorvane/wake/grant/1" followed by the compact encoding of target, viewer, macs and
// expires: what the grant's signature covers.
quorvane::proto::Bytes grant_signing_bytes(const quorvane::proto::Grant& grant);

// Checks, in order: key and signature lengths and 1 to 16 MACs; not expired and not valid
// for longer than 90 days and 5 minutes; every MAC readable and in canonical form; the
// signature by `target`.
quorvane::Status verify_grant(const quorvane::proto::Grant& grant,
                              const UnixClock& now = unix_now_seconds);

// The host's grant for a viewer's wake key: the canonical MACs of the first 16 adapters
// whose MAC reads, valid for 90 days from `now`, signed with the device key. Refuses a key
// that is not 32 bytes and a host without any such adapter.
quorvane::Result<quorvane::proto::Grant> issue_grant(
    const DeviceKey& device_key, std::span<const uint8_t> viewer_key,
    const std::vector<quorvane::proto::WakeAdapter>& adapters, uint64_t now = unix_now_seconds());

}  // namespace quorvane::net::wol
