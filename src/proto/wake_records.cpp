/*
 * Passes wake records to the generic encoding routines, and refuses an oversized beacon before
 * decoding starts: 1024 bytes still reach the decoder, 1025 fail.
 */
#include "proto/wake_records.h"

namespace quorvane::proto {

void encode_grant(const Grant& grant, Bytes& out) {
    encode_into(grant, out);
}

Bytes encode_beacon(const Beacon& beacon) {
    return encode_message(beacon);
}

Result<Beacon> decode_beacon(std::span<const uint8_t> payload) {
    if (payload.size() > kMaxBeaconPayload) {
        return quorvane::fail(decode_error(kDeserializeFailedText));
    }
    auto decoded = QV_TRY(decode_message<Beacon>(payload));
    return std::move(decoded.value);
}

}  // namespace quorvane::proto
