/*
 * Carries state between a session and its capture thread: requests go in under small per-field
 * locks, and acknowledgements come back as a bitrate. Sent and acknowledged frames feed one
 * controller, whose changed result lands in `target_bitrate`, which the frame loop reads before
 * each encode.
 */
#include "desktop/capture/capture_control.h"

#include "common/log.h"

namespace quorvane::capture {

uint64_t next_encode_due(uint64_t due, uint64_t decided, uint64_t interval) {
    // With an interval of 16666, due 100000 and decided 103000 give 116666, still on the grid;
    // decided 120000 is too late and gives 136666.
    if (due != 0 && decided >= due && decided - due < interval) {
        return due + interval;
    }
    return decided + interval;
}

quorvane::proto::Quality CaptureControl::current_quality() {
    std::lock_guard lock(quality_mutex);
    return quality;
}

CaptureGeometry CaptureControl::current_geometry() {
    std::lock_guard lock(geometry_mutex);
    return geometry;
}

void CaptureControl::set_geometry(const CaptureGeometry& value) {
    std::lock_guard lock(geometry_mutex);
    geometry = value;
}

bool CaptureControl::switch_pending() {
    std::lock_guard lock(pending_switch_mutex);
    return pending_switch.has_value();
}

void CaptureControl::request_switch(MonitorSwitch request) {
    std::optional<MonitorSwitch> replaced;
    {
        std::lock_guard lock(pending_switch_mutex);
        replaced = std::exchange(pending_switch, std::move(request));
    }
    // `replaced` goes here, outside the lock: its requester hears nothing.
}

void CaptureControl::set_quality(const quorvane::proto::Quality& value) {
    {
        std::lock_guard lock(quality_mutex);
        quality = rate::clamp_requested_quality(value);
    }
    // The flag also makes the frame loop encode the held picture, so a still screen shows the new
    // quality without waiting for a change.
    keyframe.store(true);
}

void CaptureControl::frame_sent(uint64_t seq, uint64_t now_us) {
    std::lock_guard lock(bitrate_mutex);
    if (bitrate) {
        bitrate->on_frame_sent(seq, now_us);
    }
}

void CaptureControl::frame_acked(uint64_t seq) {
    uint64_t seen = acked_seq.load();
    // A failed exchange reloads `seen`, so a late acknowledgement of 5 after 7 leaves 7 in place.
    while (seen < seq && !acked_seq.compare_exchange_weak(seen, seq)) {
    }
    std::lock_guard lock(bitrate_mutex);
    if (!bitrate) {
        return;
    }
    const auto change = bitrate->on_frame_ack(seq);
    if (change.changed) {
        log_debug("quorvane::host", "битрейт → {:.1f} Мбит/с", change.bitrate / 1000000.0);
        target_bitrate.store(change.bitrate);
    }
}

quorvane::proto::FrameHeader EncodedFrame::header() const {
    return {seq, capture_us, encode_us, keyframe, width, height, size, monitor};
}

}  // namespace quorvane::capture
