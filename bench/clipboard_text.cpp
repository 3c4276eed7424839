// The plain-text clipboard sync on the X display of $DISPLAY: what a poll costs when nothing
// changed (the session loops poll after every message), and how long a text takes from one
// program's clipboard service to another's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/clipboard/text_clipboard.h"
#include "os/x11/clipboard_x11.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Milliseconds until `reader` holds `text`, or a negative figure after 10 s.
double milliseconds_until_read(quorvane::os::X11Clipboard& reader, const std::string& text,
                               Clock::time_point start) {
    while (Clock::now() - start < 10s) {
        const auto look = reader.read_text();
        if (look.state == quorvane::os::ClipboardText::State::Text && look.text == text) {
            return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::this_thread::sleep_for(100us);
    }
    return -1.0;
}

}  // namespace

int main() {
    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("DISPLAY is not set: nothing measured\n");
        return 0;
    }
    quorvane::os::X11Clipboard ours;
    quorvane::os::X11Clipboard theirs;
    if (!ours.wait_connected(5s) || !theirs.wait_connected(5s)) {
        std::printf("the display cannot be reached: nothing measured\n");
        return 1;
    }
    quorvane::clipboard::TextClipboard state;
    (void)theirs.write_text("начало");
    while (quorvane::clipboard::poll_text_clipboard(state, ours) != "начало") {
        std::this_thread::sleep_for(1ms);
    }

    constexpr int kPolls = 10'000'000;
    int sent = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kPolls; ++i) {
        sent += quorvane::clipboard::poll_text_clipboard(state, ours).has_value() ? 1 : 0;
    }
    const double poll_ns =
        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPolls;
    std::printf("poll with the clipboard unchanged: %.2f ns\n", poll_ns);

    for (const size_t size : {size_t{64}, quorvane::clipboard::kTextClipboardLimit}) {
        constexpr int kRounds = 20;
        double total = 0.0;
        for (int round = 0; round < kRounds; ++round) {
            std::string text(size, static_cast<char>('a' + round % 26));
            const auto began = Clock::now();
            (void)theirs.write_text(text);
            total += milliseconds_until_read(ours, text, began);
        }
        std::printf("text of %zu bytes from one program to another: %.2f ms\n", size,
                    total / kRounds);
    }
    return sent == 0 ? 0 : 1;
}
