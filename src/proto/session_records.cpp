/*
 * Writes and reads the video frame header field by field, and passes input events to the generic
 * message routines. The header has its own pair of functions because its last field is optional on
 * the wire, and both must keep the same field order.
 */
#include "proto/session_records.h"

namespace quorvane::proto {

void write_value(Writer& w, const FrameHeader& header) {
    write_value(w, header.seq);
    write_value(w, header.capture_us);
    write_value(w, header.encode_us);
    write_value(w, header.keyframe);
    write_value(w, header.width);
    write_value(w, header.height);
    write_value(w, header.size);
    // Older readers stop after `size`; the monitor rides behind it only when named.
    if (header.monitor != 0) {
        write_value(w, header.monitor);
    }
}

Status read_value(Reader& r, FrameHeader& header) {
    QV_TRY(read_value(r, header.seq));
    QV_TRY(read_value(r, header.capture_us));
    QV_TRY(read_value(r, header.encode_us));
    QV_TRY(read_value(r, header.keyframe));
    QV_TRY(read_value(r, header.width));
    QV_TRY(read_value(r, header.height));
    QV_TRY(read_value(r, header.size));
    // Clear it first: `header` may hold a monitor from an earlier use, which would survive when
    // the field is absent.
    header.monitor = 0;
    // Presence is judged by leftover bytes alone, so the header must be the last thing in its
    // frame; anything behind `size` is read as the monitor.
    if (r.remaining() > 0) {
        QV_TRY(read_value(r, header.monitor));
    }
    return {};
}

Bytes encode_frame_header(const FrameHeader& header) {
    return encode_message(header);
}

Result<FrameHeader> decode_frame_header(std::span<const uint8_t> frame) {
    auto decoded = QV_TRY(decode_message<FrameHeader>(frame));
    return decoded.value;
}

Bytes encode_input_event(const InputEvent& event) {
    return encode_message(event);
}

Result<InputEvent> decode_input_event(std::span<const uint8_t> bytes) {
    auto decoded = QV_TRY(decode_message<InputEvent>(bytes));
    return std::move(decoded.value);
}

}  // namespace quorvane::proto
