// A viewer's signed wake request and a helper's signed receipt: the bytes each signature
// covers, the hash that names a request, and the checks of both.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "net/device_key.h"
#include "net/wol/grant.h"
#include "proto/compact.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

// How far a request's time may lie from now, in either direction.
inline constexpr uint64_t kRequestAgeLimitSeconds = 120;

// "quorvane/wake/request/1" and the request's grant (signature included), mac, at and nonce.
quorvane::proto::Bytes wake_request_signing_bytes(const quorvane::proto::Request& request);
// SHA-256 of "quorvane/wake/hash/1" and the whole request, its signature included.
std::array<uint8_t, 32> wake_request_hash(const quorvane::proto::Request& request);
// "quorvane/wake/receipt/1" and the request hash as a byte string.
quorvane::proto::Bytes receipt_signing_bytes(std::span<const uint8_t> request_hash);

// Checks, in order: the grant; `at` at most 120 s from now; `mac` one of the grant's and a
// 64-byte signature; the signature by the grant's viewer key.
quorvane::Status verify_wake_request(const quorvane::proto::Request& request,
                                     const UnixClock& now = unix_now_seconds);

// Checks that the receipt names the helper that was asked and this very request, then its
// signature by that helper.
quorvane::Status verify_receipt(const quorvane::proto::Request& request,
                                const quorvane::proto::Receipt& receipt,
                                std::span<const uint8_t> helper_key);

// The helper's receipt for a request it served, signed with its device key.
quorvane::proto::Receipt make_receipt(const quorvane::proto::Request& request,
                                      const DeviceKey& key);

// Whether two keys, digests or tags are equal, in a time that does not depend on their bytes.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);

// The viewer's request to wake `mac` (canonical text) under `grant`, signed with its wake key.
quorvane::proto::Request sign_wake_request(const quorvane::proto::Grant& grant, std::string mac,
                                           uint64_t at, uint64_t nonce, const DeviceKey& wake_key);

}  // namespace quorvane::net::wol
