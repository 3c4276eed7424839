/*
 * Binds the generic message codec to the host's and the viewer's session messages, so both
 * directions share one encoding and differ only in the union named.
 */
#include "proto/session_messages.h"

namespace quorvane::proto {

Bytes encode_host_message(const HostMessage& message) {
    return encode_message(message);
}
Bytes encode_viewer_message(const ViewerMessage& message) {
    return encode_message(message);
}

Result<HostMessage> decode_host_message(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<HostMessage>(frame));
    return std::move(decoded.value);
}

Result<ViewerMessage> decode_viewer_message(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<ViewerMessage>(frame));
    // Moved out, so the message's buffers are not copied on the way to the caller.
    return std::move(decoded.value);
}

}  // namespace quorvane::proto
