// Signed wake records: a host's grant, a viewer's request, a helper's receipt,
// and the LAN beacon by which wake agents announce themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proto/compact.h"
#include "proto/record.h"
#include "proto/socket_addr.h"

namespace quorvane::proto {

// A host's signed permission for one viewer wake key to wake its adapters.
struct Grant {
    Bytes target;                   // the host's device public key
    Bytes viewer;                   // the viewer's wake public key
    std::vector<std::string> macs;  // canonical MAC texts
    uint64_t expires = 0;           // Unix seconds
    Bytes signature;
    QV_RECORD(Grant, target, viewer, macs, expires, signature)
};

// Appends the grant's encoding: the one routine for a grant wherever it stands,
// so its bytes are the same in every message and every signed input.
void encode_grant(const Grant& grant, Bytes& out);

// A viewer's signed request to wake one adapter now.
struct Request {
    Grant grant;
    std::string mac;
    uint64_t at = 0;  // Unix seconds
    uint64_t nonce = 0;
    Bytes signature;
    QV_RECORD(Request, grant, mac, at, nonce, signature)
};

// A helper's signed confirmation of one exact request.
struct Receipt {
    Bytes helper;
    Bytes request_hash;
    Bytes signature;
    QV_RECORD(Receipt, helper, request_hash, signature)
};

// A wake agent's signed announcement on one of its local networks.
struct Beacon {
    Bytes key;
    std::string mac;
    Ipv4Addr ip;
    uint8_t prefix = 0;
    uint64_t at = 0;  // Unix seconds
    Bytes signature;
    QV_RECORD(Beacon, key, mac, ip, prefix, at, signature)
};

// The longest beacon payload that is decoded at all.
inline constexpr size_t kMaxBeaconPayload = 1024;

Bytes encode_beacon(const Beacon& beacon);
// Decodes a beacon payload (the bytes after the control marker); bytes after
// the signature are ignored. Lengths and ranges are the verifier's to check.
Result<Beacon> decode_beacon(std::span<const uint8_t> payload);

}  // namespace quorvane::proto
