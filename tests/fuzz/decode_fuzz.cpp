// Decodes arbitrary bytes as every protocol message and record read from a
// peer. Whatever decodes must encode again and decode back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "proto/clipboard_records.h"
#include "proto/debug_text.h"
#include "proto/input_pipe.h"
#include "proto/rv_messages.h"
#include "proto/session_messages.h"
#include "proto/wake_records.h"

namespace {

using namespace quorvane::proto;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "decode_fuzz: %s\n", what);
    std::abort();
}

// Decodes, encodes, decodes and encodes again. The first encoding is never compared with `input`,
// so bytes that decode but are not what the encoder would write still pass.
template <class T>
void round_trip(std::span<const uint8_t> input) {
    auto decoded = decode_message<T>(input);
    // Refusal is a normal outcome for arbitrary bytes, provided the error carries a text.
    if (!decoded) {
        if (decoded.error().full().empty()) {
            fault("decoding failed without a text");
        }
        return;
    }
    if (decoded->rest.size() > input.size()) {
        fault("rest longer than the input");
    }
    // Only the value is encoded, not `rest`, which is why the second decode must leave nothing
    // over.
    const Bytes again = encode_message(decoded->value);
    auto back = decode_message<T>(again);
    if (!back) {
        fault("a decoded value does not decode after encoding");
    }
    if (!(back->value == decoded->value)) {
        fault("a decoded value changed after encoding");
    }
    if (!back->rest.empty()) {
        fault("an encoded value left bytes behind");
    }
    // Comparing bytes also catches a difference that the type's `==` does not look at.
    if (encode_message(back->value) != again) {
        fault("encoding is not stable");
    }
    (void)debug_text(decoded->value);
}

}  // namespace

// Every type gets the same whole input with no selector byte, so one saved input exercises all the
// decoders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    round_trip<ViewerMessage>(input);
    round_trip<HostMessage>(input);
    round_trip<RvServerMessage>(input);
    round_trip<RvClientMessage>(input);
    round_trip<FrameHeader>(input);
    round_trip<ClipboardOffer>(input);
    round_trip<ClipboardReply>(input);
    round_trip<Beacon>(input);
    if (auto message = parse_input_pipe_message(input)) {
        // Compares whole parse results, so a second parse that fails counts as a change too.
        if (parse_input_pipe_message(encode_input_pipe_message(*message)) != message) {
            fault("an input pipe message changed after encoding");
        }
    }
    return 0;
}
