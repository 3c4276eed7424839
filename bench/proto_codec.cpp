// The per-frame and per-event work of the protocol: a video frame header, an
// input message and a sound packet, encoded and decoded.
#include <chrono>
#include <cstdio>

#include "proto/session_messages.h"
#include "proto/session_records.h"

namespace {

template <class Body>
double nanoseconds_per_call(int calls, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        body(i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main() {
    using namespace quorvane_proto;
    constexpr int kCalls = 1'000'000;
    volatile size_t sink = 0;

    const FrameHeader header{123456, 987654321, 4000, false, 1920, 1080, 60000, 2};
    const Bytes header_bytes = encode_frame_header(header);
    const ViewerMessage input = ViewerMessage::MonitorInput{2, InputEvent::MouseMove{30000, 20000}};
    const Bytes input_bytes = encode_viewer_message(input);
    const HostMessage audio = HostMessage::Audio{{77, Bytes(400, 0x5A)}};
    const Bytes audio_bytes = encode_host_message(audio);

    const double header_encode = nanoseconds_per_call(kCalls, [&](int i) {
        FrameHeader h = header;
        h.seq = static_cast<uint64_t>(i);
        sink = sink + encode_frame_header(h).size();
    });
    const double header_decode = nanoseconds_per_call(
        kCalls, [&](int) { sink = sink + decode_frame_header(header_bytes)->size; });
    const double input_encode = nanoseconds_per_call(
        kCalls, [&](int) { sink = sink + encode_viewer_message(input).size(); });
    const double input_decode = nanoseconds_per_call(
        kCalls, [&](int) { sink = sink + decode_viewer_message(input_bytes)->tag(); });
    const double audio_decode = nanoseconds_per_call(
        kCalls, [&](int) { sink = sink + decode_host_message(audio_bytes)->tag(); });

    std::printf("frame header encode: %.1f ns\n", header_encode);
    std::printf("frame header decode: %.1f ns\n", header_decode);
    std::printf("monitor input encode: %.1f ns\n", input_encode);
    std::printf("monitor input decode: %.1f ns\n", input_decode);
    std::printf("audio message (400 bytes) decode: %.1f ns\n", audio_decode);
    return 0;
}
