// Any bytes a local process sends on the input broker's socket, cut into messages, through the
// broker's per-connection handling: a message acts exactly when it is one the broker accepts,
// an accepted target lands unchanged outside secure mode, and nothing else reaches the hands.
#include <algorithm>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "desktop/broker/broker_connection.h"
#include "fuzz_check.h"
#include "proto/input_pipe.h"

namespace {

// Aborts instead of returning, because libFuzzer keeps an input as a failure only when the process
// dies.
[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("broker_message_fuzz", what);
}

}  // namespace

// Each round takes a length byte, the message, then a byte that may switch secure mode. One
// connection serves all rounds, so what a message leaves behind meets the next one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader input(std::span(data, size));
    int acted = 0;
    quorvane::os::TargetRect last_target{};
    bool secure = false;
    // Only `inject`, `secure_attention` and `restart` raise `acted`. The lambdas refer to the
    // locals above, which must outlive `connection`.
    quorvane::broker::BrokerActions actions{
        .inject = [&](const quorvane::proto::InputEvent&) { ++acted; },
        .set_target = [&](const quorvane::os::TargetRect& rect) { last_target = rect; },
        .release_all = [] {},
        .secure_attention = [&] { ++acted; },
        .restart = [&] { ++acted; },
        .settings_load = [] { return true; },
        .capture =
            [] {
                return std::optional<std::pair<uint32_t, uint32_t>>({640, 480});
            },
        .clear_section = [] {},
    };
    // Times handed to the connection derive from this fixed point, not the real clock, so a saved
    // input replays with the same ones.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    quorvane::broker::BrokerConnection connection(actions, start);
    for (int round = 0; !input.rest().empty() && round < 64; ++round) {
        const size_t length = std::min<size_t>(input.byte() % 48, input.rest().size());
        const std::vector<uint8_t> message(input.rest().begin(), input.rest().begin() + length);
        // Drops the copied bytes from the reader; otherwise the next round would read them again
        // as its own.
        for (size_t i = 0; i < length; ++i) {
            input.byte();
        }
        // The parser serves as the yardstick: its verdict on the same bytes says what the
        // connection should have done.
        const auto parsed = quorvane::proto::parse_input_pipe_message(message);
        const int before = acted;
        connection.handle_message(message);
        // A target rectangle is accepted without counting, since `set_target` leaves `acted`
        // alone. A new message kind whose action does not count needs an exception here too.
        const bool acts =
            parsed &&
            !std::holds_alternative<quorvane::proto::InputPipeMessage::TargetRect>(parsed->value);
        if ((acted != before) != acts) {
            fault("a message acted when it should not, or did not when it should");
        }
        if (parsed && !secure) {
            if (const auto* rect =
                    std::get_if<quorvane::proto::InputPipeMessage::TargetRect>(&parsed->value)) {
                const quorvane::os::TargetRect expected{rect->left, rect->top, rect->right,
                                                        rect->bottom};
                if (!(last_target == expected)) {
                    fault("an accepted target did not land unchanged");
                }
            }
        }
        // Now and then the greeter comes to the front or goes.
        if (input.byte() % 5 == 0) {
            // Bytes 0, 5, 10 up to 255 flip the mode. An exhausted reader gives 0, so a message
            // that ends the input is followed by a flip.
            secure = !secure;
            connection.follow_screen(secure, start + std::chrono::seconds(round));
            if (connection.secure_mode() != secure) {
                fault("secure mode does not follow the screen");
            }
        }
    }
    // Runs in either mode, and also after empty input, when no message was handled.
    connection.finish();
    return 0;
}
