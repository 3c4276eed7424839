/*
 * Turns the display server's list into the ordered monitor list offered to a viewer. Detached
 * displays are dropped first, the rest are sorted, and only then are displays without a usable
 * number left out, so enumerate_outputs can return entries that list_monitors omits.
 */
#include "desktop/capture/displays.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <tuple>

namespace quorvane::capture {

uint32_t display_number(std::string_view device_name) {
    const std::string_view prefix = os::kDisplayNamePrefix;
    // Requiring one character beyond the prefix keeps rest.front() below valid.
    if (device_name.size() < prefix.size() + 1 || !device_name.starts_with(prefix)) {
        return 0;
    }
    std::string_view rest = device_name.substr(prefix.size());
    if (rest.front() == '+') {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return 0;
    }
    uint64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so value is at most 0xffffffff before the next multiplication
        // and 64 bits cannot wrap; 4294967295 passes, 4294967296 gives 0.
        if (value > 0xffffffffu) {
            return 0;
        }
    }
    return static_cast<uint32_t>(value);
}

void sort_outputs(std::vector<DisplayOutput>& outputs) {
    auto key = [](const DisplayOutput& output) {
        bool at_origin = output.rect.left == 0 && output.rect.top == 0;
        // Tuples compare left to right: with DISPLAY3 at the origin, (0, 3) sorts before
        // DISPLAY1's (1, 1).
        return std::make_tuple(at_origin ? 0 : 1, display_number(output.name));
    };
    std::stable_sort(
        outputs.begin(), outputs.end(),
        [&](const DisplayOutput& a, const DisplayOutput& b) { return key(a) < key(b); });
}

Result<std::vector<DisplayOutput>> enumerate_outputs(os::DisplayServer& server) {
    auto displays = QV_TRY(server.list_displays());
    std::vector<DisplayOutput> outputs;
    for (auto& display : displays) {
        if (display.attached) {
            outputs.push_back(std::move(display));
        }
    }
    sort_outputs(outputs);
    return outputs;
}

Result<std::vector<Monitor>> list_monitors(os::DisplayServer& server) {
    auto outputs = QV_TRY(enumerate_outputs(server));
    std::vector<Monitor> monitors;
    for (const auto& output : outputs) {
        uint32_t id = display_number(output.name);
        // Zero cannot serve as an id: CaptureThreadState::current_monitor uses it for the first
        // monitor.
        if (id == 0) {
            continue;
        }
        monitors.push_back(
            {id, static_cast<uint32_t>(std::abs(int64_t{output.rect.right} - output.rect.left)),
             static_cast<uint32_t>(std::abs(int64_t{output.rect.bottom} - output.rect.top))});
    }
    return monitors;
}

}  // namespace quorvane::capture
