/*
 * Moves encoded screen frames over a one-way stream, with the sending and reading ends side by
 * side. The sender takes frames from the capture channel one at a time and writes the prefixed
 * header, then the data, so frames go out whole and in channel order. The reader undoes this in
 * the same order and applies the same size limit. A failed read or write is returned to the caller
 * and not retried.
 */
#include "desktop/host/video_stream.h"

#include <optional>

#include "common/clock.h"
#include "common/latency_trace.h"
#include "common/log.h"
#include "desktop/capture/displays.h"
#include "proto/frames.h"

namespace quorvane::host {

std::vector<uint8_t> framed_header(const capture::EncodedFrame& frame) {
    const auto header = quorvane::proto::encode_frame_header(frame.header());
    std::vector<uint8_t> out(4 + header.size());
    const auto length = static_cast<uint32_t>(header.size());
    for (size_t i = 0; i < 4; ++i) {
        // Lowest byte first, whatever the machine's byte order: a length of 300 (0x12C) becomes 2C
        // 01 00 00.
        out[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    std::copy(header.begin(), header.end(), out.begin() + 4);
    return out;
}

asio::awaitable<Status> forward_frames(capture::FrameReceiver& frames,
                                       capture::CaptureControl& control,
                                       quorvane::net::SendStream& video,
                                       std::function<void(bool)> on_secure_screen) {
    // Empty until the first frame, so that frame differs from either value and is reported; later
    // only a change is.
    std::optional<bool> secure_shown;
    for (;;) {
        auto received = co_await frames.recv();
        if (!received) {
            co_return fail("захват экрана остановился");
        }
        auto frame = std::move(*received);
        // The reader takes exactly as many bytes as the header states, so a wrong size would
        // misplace the start of each later frame.
        if (frame.data.size() > kMaxAccessUnitSize || frame.size != frame.data.size()) {
            // A viewer would end the whole stream on it: skip it and start afresh.
            log_warn("quorvane::host", "кадр {} не отправлен: {} байт", frame.seq,
                     frame.data.size());
            // Later frames may be predicted from the skipped one; a keyframe decodes without it.
            control.keyframe.store(true);
            continue;
        }
        control.frame_sent(frame.seq, now_micros());
        if (const bool secure = frame.monitor == capture::kSecureDesktopMonitor;
            on_secure_screen && secure_shown != secure) {
            secure_shown = secure;
            on_secure_screen(secure);
        }
        const auto header = framed_header(frame);
        auto header_written = co_await video.write_all(header);
        if (!header_written) {
            co_return header_written;
        }
        auto data_written = co_await video.write_all(frame.data);
        if (!data_written) {
            co_return data_written;
        }
        latency::mark(frame.capture_us, latency::Stage::Sent);
    }
}

asio::awaitable<Result<ReceivedVideoFrame>> read_video_frame(quorvane::proto::FrameInput& video) {
    auto header_bytes = co_await quorvane::proto::read_frame(video);
    if (!header_bytes) {
        co_return fail(std::move(header_bytes).error());
    }
    auto header = quorvane::proto::decode_frame_header(*header_bytes);
    if (!header) {
        co_return fail(std::move(header).error());
    }
    // Checked before the buffer is allocated, since the size comes from the peer; exactly 33554432
    // bytes still passes.
    if (header->size > kMaxAccessUnitSize) {
        co_return failf("слишком большой кадр: {} байт", header->size);
    }
    ReceivedVideoFrame frame{*header, std::vector<uint8_t>(header->size)};
    auto read = co_await video.read_exact(frame.data);
    if (!read) {
        co_return fail(std::move(read).error());
    }
    co_return frame;
}

}  // namespace quorvane::host
