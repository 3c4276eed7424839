/*
 * Feeds raw pipe messages and screen changes to the broker connection and checks, line by line,
 * what it asks its actions to do. Messages pass through one handler that checks them against the
 * bytes received; screen changes go through follow_screen, which decides whether the host's
 * rectangle or the captured picture is the input target. Times are passed in, so pacing is tested
 * without waiting. The last test does the same for the log that counts refused processes.
 */
#include "desktop/broker/broker_connection.h"

#include <tuple>

#include <gtest/gtest.h>

#include "desktop/counted_log.h"
#include "proto/input_pipe.h"
#include "support/log_capture.h"

namespace quorvane::broker {
namespace {

using quorvane::proto::InputEvent;
using quorvane::proto::InputPipeMessage;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Records what the broker asked its hands to do, one line each.
struct Recorder {
    std::vector<std::string> lines;
    // Returned by settings_load, which records no line of its own; false makes a restart request
    // do nothing.
    bool settings = true;
    // The size a capture reports. Resetting it makes the next capture fail.
    std::optional<std::pair<uint32_t, uint32_t>> picture = std::pair<uint32_t, uint32_t>{800, 600};
    // The callbacks hold `this`, so a Recorder must stay in place and outlive each connection that
    // was given its actions.
    BrokerActions actions{
        .inject = [this](const InputEvent&) { lines.push_back("inject"); },
        .set_target =
            [this](const os::TargetRect& r) {
                lines.push_back(
                    fmt::format("target {},{},{},{}", r.left, r.top, r.right, r.bottom));
            },
        .release_all = [this] { lines.push_back("release"); },
        .secure_attention = [this] { lines.push_back("sas"); },
        .restart = [this] { lines.push_back("restart"); },
        .settings_load = [this] { return settings; },
        .capture =
            [this] {
                lines.push_back("capture");
                return picture;
            },
        .clear_section = [this] { lines.push_back("clear"); },
    };
    // Hands over the lines and empties the list, so each check sees only what happened since the
    // one before.
    std::vector<std::string> take() { return std::exchange(lines, {}); }
};

Bytes encode(const InputPipeMessage& message) {
    return quorvane::proto::encode_input_pipe_message(message);
}

Bytes move_message() {
    return encode({InputPipeMessage::Input{InputEvent{InputEvent::MouseMove{1, 2}}}});
}

Bytes rect_message(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    return encode({InputPipeMessage::TargetRect{left, top, right, bottom}});
}

const auto kStart = std::chrono::steady_clock::time_point{} + 1h;

TEST(BrokerConnection, MessagesAreCheckedAgainstTheBytesRead) {
    const Bytes input = move_message();
    Bytes input_long_length = input;
    // Byte 0 is the kind and the length starts at byte 1. Raising it by one makes the message
    // claim a byte that was not received.
    input_long_length[1] = static_cast<uint8_t>(input_long_length[1] + 1);
    Bytes input_extra = input;
    input_extra.push_back(0xEE);
    Bytes rect = rect_message(1, 2, 3, 4);
    // A whole rectangle message is 17 bytes, the kind and four 32-bit numbers, so this one is a
    // byte short and the next a byte too long.
    Bytes rect_short(rect.begin(), rect.end() - 1);
    Bytes rect_long = rect;
    rect_long.push_back(9);
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::string> effect;  // empty: dropped with the debug line
    };
    // Too few bytes always drop a message, but extra ones are judged by kind: input, rectangle and
    // secure attention ignore them, while a restart must be exactly one byte. Input that comes
    // before any rectangle first sets the target to 0,0,0,0 and is then injected.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"kind 0", {0}, {}},
        {"kind 5", {5, 0, 0}, {}},
        {"input length beyond the bytes read", input_long_length, {}},
        {"input without length", {1, 0, 0}, {}},
        {"input that does not decode", {1, 1, 0, 0, 0, 0xFF}, {}},
        {"input with bytes after the event", input_extra, {"target 0,0,0,0", "inject"}},
        {"target rect of 16 bytes", rect_short, {}},
        {"target rect of 18 bytes", rect_long, {"target 1,2,3,4"}},
        {"secure attention with extra bytes", {3, 7, 7}, {"sas"}},
        {"restart with a payload byte", {4, 0}, {}},
        {"restart", {4}, {"restart"}},
    };
    auto* logs = test::log_capture();
    ASSERT_NE(logs, nullptr);
    for (const auto& c : cases) {
        Recorder recorder;
        BrokerConnection connection(recorder.actions, kStart);
        // The constructor already clears the section, and that line would otherwise count as an
        // effect of the message.
        recorder.take();
        logs->take();
        connection.handle_message(c.bytes);
        EXPECT_EQ(recorder.take(), c.effect) << c.what;
        bool debug_line = false;
        for (const auto& record : logs->take()) {
            debug_line |= record.message == "канал ввода: не разобрал сообщение" &&
                          record.target == kBrokerLogTarget && record.level == LogLevel::Debug;
        }
        // The debug line and an effect exclude each other: a dropped message leaves the line, an
        // accepted one does not.
        EXPECT_EQ(debug_line, c.effect.empty()) << c.what;
    }
}

TEST(BrokerConnection, RestartWithoutSettingsDoesNothingAndSaysNothing) {
    Recorder recorder;
    recorder.settings = false;
    BrokerConnection connection(recorder.actions, kStart);
    recorder.take();
    test::log_capture()->take();
    // The message itself is valid, so the line for unreadable messages must not appear either.
    connection.handle_message(Bytes{4});
    EXPECT_TRUE(recorder.take().empty());
    EXPECT_TRUE(test::log_capture()->take().empty());
}

TEST(BrokerConnection, SecureScreenTakesTheInputAndTheHostRectComesBackAfter) {
    Recorder recorder;
    BrokerConnection connection(recorder.actions, kStart);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"clear"});

    connection.handle_message(rect_message(1920, 0, 3840, 1080));
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"target 1920,0,3840,1080"});

    // The greeter comes to the front: the first capture is due at once.
    connection.follow_screen(true, kStart);
    EXPECT_TRUE(connection.secure_mode());
    // The capture comes first because its size gives the new target: an 800 by 600 picture becomes
    // 0,0,800,600.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"capture", "target 0,0,800,600"}));
    // Input lands in the picture; a new host rect is kept for later.
    connection.handle_message(move_message());
    connection.handle_message(rect_message(0, 0, 1920, 1080));
    // Only the input shows up. Passing the new rectangle on now would move the target away from
    // the picture that the input is meant for.
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"inject"});
    // Captures are paced.
    connection.follow_screen(true, kStart + 79ms);
    EXPECT_TRUE(recorder.take().empty());
    // The pause is counted from the last capture, at kStart: 79 ms is too early and 80 ms is
    // enough.
    connection.follow_screen(true, kStart + 80ms);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"capture", "target 0,0,800,600"}));
    // A failed capture leaves the target alone but stays in secure mode.
    recorder.picture.reset();
    connection.follow_screen(true, kStart + 200ms);
    EXPECT_EQ(recorder.take(), std::vector<std::string>{"capture"});
    EXPECT_TRUE(connection.secure_mode());

    // The user's desktop returns.
    connection.follow_screen(false, kStart + 300ms);
    EXPECT_FALSE(connection.secure_mode());
    // The rectangle received during secure mode is restored, not the 1920,0,3840,1080 that was in
    // force when the greeter appeared.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"clear", "target 0,0,1920,1080"}));
    connection.follow_screen(false, kStart + 400ms);
    // Only the change back does any work; further calls on the user's desktop repeat neither the
    // clearing nor the target.
    EXPECT_TRUE(recorder.take().empty());

    connection.finish();
    // Held input is released before the section is cleared, and both happen although the secure
    // screen is already gone.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"release", "clear"}));
}

}  // namespace
}  // namespace quorvane::broker

namespace quorvane::broker {
namespace {

// Strangers at the broker's socket are reported at the default level, but as a count: the
// first at once, the rest at most once per interval, whatever their number.
TEST(RefusalLog, CountsStrangersAtMostOncePerInterval) {
    ASSERT_NE(test::log_capture(), nullptr);
    test::log_capture()->take();
    CountedLog log(kBrokerLogTarget, kRefusalText);
    const auto start = CountedLog::Clock::now();
    // Each step gives the running total, the time since the start and the expected line. The line
    // at 60 s counts 2000 - 1 = 1999 because 1 was already reported. At 200 s the interval is long
    // over, but the total has not grown, so nothing is logged. One more at 201 s is reported at
    // once.
    const std::vector<std::tuple<int, std::chrono::seconds, std::string>> steps = {
        {0, 0s, ""},
        {1, 0s, "канал ввода: отказано чужим процессам: 1"},
        {500, 10s, ""},
        {2000, 59s, ""},
        {2000, 60s, "канал ввода: отказано чужим процессам: 1999"},
        {2000, 200s, ""},
        {2001, 201s, "канал ввода: отказано чужим процессам: 1"},
    };
    for (const auto& [total, at, line] : steps) {
        log.update(total, start + at);
        const auto records = test::log_capture()->take();
        std::vector<std::string> lines;
        for (const auto& record : records) {
            if (record.target == kBrokerLogTarget) {
                EXPECT_EQ(record.level, LogLevel::Warn);
                lines.push_back(record.message);
            }
        }
        // An empty expected text means that the step must log nothing at all for this target.
        EXPECT_EQ(lines, line.empty() ? std::vector<std::string>{} : std::vector<std::string>{line})
            << total << " at " << at.count();
    }
}

}  // namespace
}  // namespace quorvane::broker
