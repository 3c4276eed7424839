// The byte stream from a tunnel's server, cut into reads of any sizes: the frame reader must
// give the same datagrams as one plain reading of the whole stream, stop at an empty frame,
// name the right error for an end anywhere, and its datagrams framed again must give back the
// bytes they came from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "net/tunnel.h"

namespace {

using namespace quorvane::net;

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("tunnel_fuzz", what);
}

struct Reading {
    std::vector<std::vector<uint8_t>> datagrams;
    size_t consumed = 0;       // bytes of the complete frames
    bool empty_frame = false;  // the stream broke at a frame of length 0
    bool inside_datagram = false;
};

// The plain reading: one frame after another over the whole stream.
Reading read_plainly(std::span<const uint8_t> stream) {
    Reading reading;
    size_t at = 0;
    while (stream.size() - at >= 2) {
        const size_t length = (size_t{stream[at]} << 8) | stream[at + 1];
        if (length == 0) {
            reading.empty_frame = true;
            return reading;
        }
        if (stream.size() - at - 2 < length) {
            reading.inside_datagram = true;
            return reading;
        }
        reading.datagrams.emplace_back(stream.begin() + at + 2, stream.begin() + at + 2 + length);
        at += 2 + length;
        reading.consumed = at;
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader reader({data, size});
    uint32_t cuts = reader.byte() | 1u;
    const auto stream = reader.rest();

    TunnelFrameReader frames;
    std::vector<std::vector<uint8_t>> delivered;
    const TunnelFrameReader::Deliver deliver = [&](std::vector<uint8_t> datagram) {
        delivered.push_back(std::move(datagram));
    };
    bool broke = false;
    for (size_t at = 0; at < stream.size() && !broke;) {
        // Reads of 1 to 64 bytes, in an order the first byte picks.
        cuts = cuts * 1103515245u + 12345u;
        const size_t take = std::min<size_t>(stream.size() - at, 1 + ((cuts >> 16) % 64));
        auto fed = frames.feed(stream.subspan(at, take), deliver);
        if (!fed) {
            if (fed.error().full() != "пустой кадр") {
                fault("an unexpected error text");
            }
            broke = true;
        }
        at += take;
    }

    const Reading plain = read_plainly(stream);
    if (delivered != plain.datagrams) {
        fault("the datagrams depend on how the stream was cut");
    }
    if (broke != plain.empty_frame) {
        fault("an empty frame was missed or seen where there is none");
    }
    if (!broke) {
        const std::string end = frames.end_of_stream().full();
        if (end != (plain.inside_datagram ? "early eof" : "unexpected end of file")) {
            fault("the wrong error for the end of the stream");
        }
    }
    std::vector<uint8_t> framed;
    for (const auto& datagram : delivered) {
        if (!append_tunnel_frame(framed, datagram)) {
            fault("a received datagram cannot be framed again");
        }
    }
    if (!std::equal(framed.begin(), framed.end(), stream.begin(),
                    stream.begin() + static_cast<std::ptrdiff_t>(plain.consumed)) ||
        framed.size() != plain.consumed) {
        fault("framing the datagrams again does not give back the stream");
    }
    return 0;
}
