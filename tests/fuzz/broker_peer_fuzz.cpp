// What a host reads of its input broker besides the queue: the display the broker names in its
// answer, that name compared with the host's own, and the broker process's /proc stat line
// (whose name part the broker chooses). A name is taken only as printable ASCII within the limit,
// two names are the same only both ways round, and a stat line's state is the letter after its
// name, however the name is made.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "fuzz_check.h"
#include "os/display_name.h"
#include "os/linux/input_pipe_client.h"
#include "os/linux/peer_process.h"

namespace {

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("broker_peer_fuzz", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader input(std::span(data, size));
    const size_t split = std::min<size_t>(input.byte(), input.rest().size());
    const auto rest = input.rest();
    const std::string_view first(reinterpret_cast<const char*>(rest.data()), split);
    const std::string_view second(reinterpret_cast<const char*>(rest.data()) + split,
                                  rest.size() - split);

    if (const auto name = quorvane::os::answer_display(rest.first(split))) {
        if (name->empty() || name->size() > quorvane::os::kBrokerDisplayLimit) {
            fault("a name of no length, or beyond the limit, was taken");
        }
        for (const char c : *name) {
            if (c <= 0x20 || c >= 0x7f) {
                fault("a name with a byte that is not printable ASCII was taken");
            }
        }
    }

    const bool same = quorvane::os::same_display(first, second);
    if (same != quorvane::os::same_display(second, first)) {
        fault("two names are the same one way round only");
    }
    if (const auto parsed = quorvane::os::parse_display_name(first)) {
        if (!quorvane::os::same_display(first, first)) {
            fault("a display name is not the same as itself");
        }
        const std::string written =
            fmt::format("{}:{}.{}", parsed->host, parsed->display, parsed->screen);
        if (!quorvane::os::same_display(first, written)) {
            fault("a display name written out again names another display");
        }
    }

    if (const auto state = quorvane::os::parse_proc_stat_state(first)) {
        const size_t name_end = first.rfind(')');
        if (name_end == std::string_view::npos || name_end + 2 >= first.size() ||
            first[name_end + 2] != *state) {
            fault("the state is not the letter after the name");
        }
        (void)quorvane::os::process_state_of(*state);
    }
    return 0;
}
