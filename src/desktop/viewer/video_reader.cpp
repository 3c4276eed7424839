/*
 * Reads the host's video as a loop of header, size check and payload, handing each complete frame
 * to the window. It has no normal exit: the coroutine returns only with the error that stopped it.
 */
#include "desktop/viewer/video_reader.h"
#include "common/latency_trace.h"

#include "proto/frames.h"
#include "proto/session_records.h"

namespace quorvane::viewer {

asio::awaitable<Error> read_video_stream(quorvane::proto::FrameInput& video, ViewerUi& ui,
                                         FirstFrame& first) {
    for (;;) {
        auto frame = co_await quorvane::proto::read_frame(video);
        if (!frame) {
            co_return std::move(frame).error();
        }
        auto header = quorvane::proto::decode_frame_header(*frame);
        if (!header) {
            co_return std::move(header).error();
        }
        // The size comes from the host, so it is checked before the buffer is allocated. Exactly
        // 0x2000000 bytes still passes; one more ends the stream.
        if (header->size > kMaxAccessUnit) {
            co_return Error(fmt::format("слишком большой кадр: {} байт", header->size));
        }
        std::vector<uint8_t> data(header->size);
        auto read = co_await video.read_exact(data);
        if (!read) {
            co_return std::move(read).error();
        }
        latency::mark(header->capture_us, latency::Stage::Received);
        // The flag is set even when nobody waits for the signal, which is therefore sent at most
        // once per attempt.
        if (!first.received) {
            first.received = true;
            if (first.signal) {
                (void)first.signal->send(true);
            }
        }
        ui.push_frame(ReceivedFrame{*header, std::move(data)});
    }
}

}  // namespace quorvane::viewer
