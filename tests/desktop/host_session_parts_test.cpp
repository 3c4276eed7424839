// The pieces of a host session that need no viewer: cursor scaling, the failure text, the
// video frame header and the monitor switch's answers.
#include <gtest/gtest.h>

#include <thread>

#include "common/runtime/runtime.h"
#include "desktop/host/login.h"
#include "desktop/host/monitor_switch.h"
#include "desktop/host/session_loop.h"
#include "desktop/host/video_stream.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;

TEST(HostSessionParts, CursorIsScaledToTheMonitorAndShownOnlyInsideIt) {
    const os::DisplayRect monitor{100, 0, 1100, 500};
    struct Case {
        CursorSample cursor;
        ScaledCursor expected;
    };
    const Case cases[] = {
        {{100, 0, true}, {0, 0, true}},
        {{1099, 499, true}, {65535, 65535, true}},   // right − 1 is the far edge, still shown
        {{1100, 500, true}, {65535, 65535, false}},  // right itself is outside
        {{50, -5, true}, {0, 0, false}},
        {{600, 250, false}, {32800, 32833, false}},  // hidden pointer
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scale_cursor(monitor, c.cursor), c.expected) << c.cursor.x << "," << c.cursor.y;
    }
    // A monitor one pixel wide divides by 1, never by 0.
    EXPECT_EQ(scale_cursor({0, 0, 1, 1}, {0, 0, true}), (ScaledCursor{0, 0, true}));
}

TEST(HostSessionParts, FailureTextIsCutToTwoHundredFiftyCharacters) {
    std::string letters;
    for (int i = 0; i < 300; ++i) {
        letters += "ж";
    }
    const auto text = session_failure_text(Error(letters));
    EXPECT_TRUE(text.starts_with("Не удалось запустить сеанс: ж"));
    size_t characters = 0;
    for (unsigned char byte : text) {
        characters += (byte & 0xC0) != 0x80;
    }
    EXPECT_EQ(characters, 250u);
    EXPECT_EQ(session_failure_text(Error("x").context("y")), "Не удалось запустить сеанс: y: x");
}

TEST(HostSessionParts, FrameHeaderCarriesTheMonitorOnlyWhenNotZero) {
    capture::EncodedFrame frame;
    frame.seq = 1;
    frame.size = 3;
    frame.data = {1, 2, 3};
    const auto plain = framed_header(frame);
    frame.monitor = 2;
    const auto numbered = framed_header(frame);
    EXPECT_EQ(numbered.size(), plain.size() + 1);
    EXPECT_EQ(numbered.back(), 2);
    EXPECT_EQ(plain[0], plain.size() - 4);
}

TEST(HostSessionParts, MonitorSwitchAnswers) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    capture::CaptureControl control;
    control.set_geometry({{0, 0, 100, 100}, 1});
    auto ask = [&](uint32_t monitor) {
        return runtime.block_on(switch_monitor(control, monitor, 200ms));
    };
    EXPECT_EQ(ask(0).error().full(), "Некорректный номер монитора");
    EXPECT_EQ(ask(0xFFFFFFFF).error().full(), "Некорректный номер монитора");
    EXPECT_TRUE(ask(1));  // already captured: no request
    EXPECT_FALSE(control.switch_pending());
    EXPECT_EQ(ask(2).error().full(), "Монитор не ответил");
    // The late request stays for the capture thread, which drops it as nobody waits.
    EXPECT_TRUE(control.switch_pending());
    {
        std::lock_guard lock(control.pending_switch_mutex);
        control.pending_switch.reset();
    }

    // A capture thread that answers.
    std::thread answering([&] {
        for (int i = 0; i < 4000; ++i) {
            std::optional<capture::MonitorSwitch> taken;
            {
                std::lock_guard lock(control.pending_switch_mutex);
                taken.swap(control.pending_switch);
            }
            if (taken) {
                (void)taken->reply.send(failf("Монитор отключён или недоступен"));
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_EQ(runtime.block_on(switch_monitor(control, 7, 30s)).error().full(),
              "Монитор отключён или недоступен");
    answering.join();

    control.set_geometry({{0, 0, 100, 100}, capture::kSecureDesktopMonitor});
    EXPECT_EQ(ask(1).error().full(), "Переключение доступно после входа в систему");
}

}  // namespace
}  // namespace quorvane::host
