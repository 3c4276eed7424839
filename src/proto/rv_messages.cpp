/*
 * Binds the generic message codec to the two rendezvous unions, one encoder and one decoder for
 * each direction.
 */
#include "proto/rv_messages.h"

namespace quorvane::proto {

Bytes encode_rv_client_message(const RvClientMessage& message) {
    return encode_message(message);
}
Bytes encode_rv_server_message(const RvServerMessage& message) {
    return encode_message(message);
}

Result<RvClientMessage> decode_rv_client_message(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<RvClientMessage>(frame));
    // Only the message is handed on, so the caller gets no sign of bytes left over after it.
    return std::move(decoded.value);
}

Result<RvServerMessage> decode_rv_server_message(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<RvServerMessage>(frame));
    return std::move(decoded.value);
}

}  // namespace quorvane::proto
