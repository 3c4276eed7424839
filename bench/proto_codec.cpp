// The per-frame and per-event work of the protocol: a video frame header, an
// input message and a sound packet, encoded and decoded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "proto/session_messages.h"
#include "proto/session_records.h"

namespace {

// Measures the time and the heap allocations that encoding or decoding one protocol message takes.
// The replaced global operator new adds to a shared counter; per_call reads that counter and the
// clock around a loop and divides both differences by the number of calls. The messages and their
// encoded bytes are built before the loops, so the decoding figures hold no encoding work, and
// printing waits until the last loop is done.
std::atomic<uint64_t> g_allocations{0};

struct Figures {
    double nanoseconds;
    double allocations;
};

template <class Body>
Figures per_call(int calls, Body body) {
    // The counter covers the whole process and is not reset between runs, so only the difference
    // counts: 2,000,000 more allocations over 1,000,000 calls give 2.00.
    const uint64_t allocations_before = g_allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        body(i);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return {std::chrono::duration<double, std::nano>(elapsed).count() / calls,
            static_cast<double>(g_allocations.load() - allocations_before) / calls};
}

void print(const char* name, const Figures& figures) {
    std::printf("%s: %.1f ns\n", name, figures.nanoseconds);
    std::printf("%s allocations: %.2f per message\n", name, figures.allocations);
}

}  // namespace

// Counts every allocation of the process, so the figures show what one message costs.
void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for zero bytes, which would look like exhausted memory here, so an
    // empty request asks for one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
    std::free(block);
}
// The compiler may choose this sized form, and the block still came from malloc, so it must go
// back through free.
void operator delete(void* block, size_t) noexcept {
    std::free(block);
}

int main() {
    using namespace quorvane::proto;
    constexpr int kCalls = 1'000'000;
    // Volatile makes each write count, so the compiler cannot drop calls whose results nothing
    // else uses.
    volatile size_t sink = 0;

    const FrameHeader header{123456, 987654321, 4000, false, 1920, 1080, 60000, 2};
    const Bytes header_bytes = encode_frame_header(header);
    const ViewerMessage input = ViewerMessage::MonitorInput{2, InputEvent::MouseMove{30000, 20000}};
    const Bytes input_bytes = encode_viewer_message(input);
    const HostMessage audio = HostMessage::Audio{{77, Bytes(400, 0x5A)}};
    const Bytes audio_bytes = encode_host_message(audio);

    const Figures header_encode = per_call(kCalls, [&](int i) {
        FrameHeader h = header;
        h.seq = static_cast<uint64_t>(i);
        sink = sink + encode_frame_header(h).size();
    });
    const Figures header_decode =
        per_call(kCalls, [&](int) { sink = sink + decode_frame_header(header_bytes)->size; });
    const Figures input_encode =
        per_call(kCalls, [&](int) { sink = sink + encode_viewer_message(input).size(); });
    const Figures input_decode =
        per_call(kCalls, [&](int) { sink = sink + decode_viewer_message(input_bytes)->tag(); });
    const Figures audio_decode =
        per_call(kCalls, [&](int) { sink = sink + decode_host_message(audio_bytes)->tag(); });

    print("frame header encode", header_encode);
    print("frame header decode", header_decode);
    print("monitor input encode", input_encode);
    print("monitor input decode", input_decode);
    print("audio message (400 bytes) decode", audio_decode);
    return 0;
}
