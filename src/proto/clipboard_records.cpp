/*
 * Passes clipboard offers and replies through the shared message codec; decoding hands back only
 * the record, so bytes after it are dropped without an error and a failed read returns the codec's
 * error.
 */
#include "proto/clipboard_records.h"

namespace quorvane::proto {

Bytes encode_clipboard_offer(const ClipboardOffer& offer) {
    return encode_message(offer);
}

Result<ClipboardOffer> decode_clipboard_offer(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<ClipboardOffer>(frame));
    return std::move(decoded.value);
}

Bytes encode_clipboard_reply(const ClipboardReply& reply) {
    return encode_message(reply);
}

Result<ClipboardReply> decode_clipboard_reply(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<ClipboardReply>(frame));
    return std::move(decoded.value);
}

}  // namespace quorvane::proto
