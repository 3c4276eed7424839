/*
 * Checks that sessions on one monitor share a single duplication, while each of them still
 * receives every picture it has not seen as its own copy. Most tests drive a fake display server,
 * where the test itself sets the pictures, losses and failures; the last one draws on a real X
 * server. A session is opened through the shared captures and then polled, which fills its image
 * and reports a new picture, nothing new or a loss. After a loss the session stays lost and has to
 * be opened again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/shared_capture.h"
#include "os/picture_change.h"
#include "os/x11/display_x11.h"
#include "support/os/display_fake.h"
#include "support/x11/x11_painter.h"
#include "support/xvfb.h"

namespace quorvane::capture {
namespace {

using std::chrono::steady_clock;

const std::string kFirst = "\\\\.\\DISPLAY1";
const std::string kSecond = "\\\\.\\DISPLAY2";

struct SharedCaptureTest : ::testing::Test {
    os::FakeDisplayServer server;
    SharedCaptures captures;
    std::vector<std::string> log;
    // Keeps the text alone and drops the level and the second argument, so tests can compare whole
    // lines.
    CaptureLog sink = [this](LogLevel, std::string_view, const std::string& text) {
        log.push_back(text);
    };

    SharedCaptureTest() {
        // The rectangles are left, top, right, bottom. The second monitor runs from 1921 to 3201,
        // which is 1280 wide, and its height of 721 becomes 720.
        server.set_displays({{kFirst, {0, 0, 1921, 1081}}, {kSecond, {1921, 0, 3201, 721}}});
    }

    // Fails the test and returns an empty session when no output bears the name.
    SessionCapture open(const std::string& name) {
        auto outputs = enumerate_outputs(server);
        EXPECT_TRUE(outputs);
        for (const auto& output : *outputs) {
            if (output.name == name) {
                auto session = open_shared_capture(captures, server, output, sink);
                EXPECT_TRUE(session) << session.error().full();
                return std::move(*session);
            }
        }
        ADD_FAILURE() << "no output " << name;
        return {};
    }

    // One poll without waiting.
    static SharedFrame poll(SessionCapture& session) {
        // The deadline is already reached when the call looks at it, so only what is there now can
        // be returned.
        auto next = next_shared_frame(session, steady_clock::now());
        EXPECT_TRUE(next) << next.error().full();
        // An error also comes back as Lost, after failing the test; tests that expect an error
        // call next_shared_frame themselves.
        return next ? next->outcome : SharedFrame::Lost;
    }
};

TEST_F(SharedCaptureTest, SessionsOfOneMonitorShareOneDuplication) {
    server.fill(kFirst, 10, 20, 30);
    server.set_present_us(777);
    auto a = open(kFirst);
    auto b = open(kFirst);
    EXPECT_EQ(server.opens(kFirst), 1);
    EXPECT_EQ(a.width, 1920u);  // odd sizes are rounded down to even
    EXPECT_EQ(a.height, 1080u);
    // Two opens give one line, so the log follows the duplication and not the session.
    EXPECT_EQ(
        log, (std::vector<std::string>{"захват: \\\\.\\DISPLAY1 1920x1080 на «поддельный экран»"}));

    // A acquires the picture; B gets it from the shared copy although the
    // duplication has nothing newer to give.
    auto first = next_shared_frame(a, steady_clock::now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, SharedFrame::NewImage);
    EXPECT_EQ(first->present_us, 777u);
    EXPECT_EQ(a.image.pixel(5, 5)[2], 30);
    EXPECT_EQ(poll(b), SharedFrame::NewImage);
    // Bytes 0, 1 and 2 hold the three fill values in order, here 10, and the last pixel shows that
    // the copy covers the full rounded size.
    EXPECT_EQ(b.image.pixel(1919, 1079)[0], 10);

    // Each session sees each picture once.
    EXPECT_EQ(poll(a), SharedFrame::NothingNew);
    EXPECT_EQ(poll(b), SharedFrame::NothingNew);

    // When the first session ends the second keeps capturing.
    a = {};
    server.fill(kFirst, 1, 2, 3);
    EXPECT_EQ(poll(b), SharedFrame::NewImage);
    EXPECT_EQ(b.image.pixel(0, 0)[2], 3);
    EXPECT_EQ(captures.live_entries(), 1u);

    // The map does not keep a capture alive; a later session starts anew.
    b = {};
    EXPECT_EQ(captures.live_entries(), 0u);
    auto c = open(kFirst);
    EXPECT_EQ(server.opens(kFirst), 2);
    EXPECT_EQ(poll(c), SharedFrame::NewImage);
}

TEST_F(SharedCaptureTest, MonitorsAreCapturedSeparately) {
    auto a = open(kFirst);
    auto b = open(kSecond);
    EXPECT_EQ(server.opens(kFirst), 1);
    EXPECT_EQ(server.opens(kSecond), 1);
    EXPECT_EQ(b.width, 1280u);
    EXPECT_EQ(b.height, 720u);
    // The rectangle keeps the unrounded edges, 721 high, although the picture is 720.
    EXPECT_EQ(b.rect, (os::DisplayRect{1921, 0, 3201, 721}));
    EXPECT_EQ(poll(a), SharedFrame::NewImage);
    EXPECT_EQ(poll(b), SharedFrame::NewImage);
    server.fill(kSecond, 9, 9, 9);
    EXPECT_EQ(poll(a), SharedFrame::NothingNew);
    EXPECT_EQ(poll(b), SharedFrame::NewImage);
}

TEST_F(SharedCaptureTest, LossReachesEverySessionAndTheNextOpenRemakes) {
    auto a = open(kFirst);
    auto b = open(kFirst);
    EXPECT_EQ(poll(a), SharedFrame::NewImage);
    server.lose(kFirst);
    EXPECT_EQ(poll(a), SharedFrame::Lost);
    EXPECT_EQ(poll(b), SharedFrame::Lost);  // without another acquire

    // A restarting session remakes the duplication; B's copy belongs to the
    // old one, so B is still told to restart.
    auto c = open(kFirst);
    EXPECT_EQ(server.opens(kFirst), 2);
    EXPECT_EQ(poll(c), SharedFrame::NewImage);
    EXPECT_EQ(poll(b), SharedFrame::Lost);
    auto d = open(kFirst);
    // Still two: d joins the duplication that c made, and gets its picture as new although c took
    // it already.
    EXPECT_EQ(server.opens(kFirst), 2);
    EXPECT_EQ(poll(d), SharedFrame::NewImage);
}

TEST_F(SharedCaptureTest, AcquireFailureIsAnErrorAndDropsTheDuplication) {
    auto a = open(kFirst);
    auto b = open(kFirst);
    // The session that runs into the failure gets the error with the name of the step in front;
    // the other one only learns that the capture is lost.
    server.fail_next_acquire(kFirst, Error("сбой"));
    auto failed = next_shared_frame(a, steady_clock::now());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "AcquireNextFrame: сбой");
    EXPECT_EQ(poll(b), SharedFrame::Lost);
}

TEST_F(SharedCaptureTest, RefusedOpenLeavesNothingBehind) {
    server.refuse_open(kFirst, Error("DuplicateOutput"));
    auto outputs = enumerate_outputs(server);
    ASSERT_TRUE(outputs);
    auto session = open_shared_capture(captures, server, outputs->front(), sink);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().full(), "DuplicateOutput");
    // A refused open must not leave an entry that a later session could join.
    EXPECT_EQ(captures.live_entries(), 0u);
    EXPECT_TRUE(log.empty());
}

TEST_F(SharedCaptureTest, WaitsUntilThePictureChangesOrTheDeadline) {
    auto a = open(kFirst);
    EXPECT_EQ(poll(a), SharedFrame::NewImage);
    // The first picture is already taken and nothing is drawn, so the wait runs out its 20 ms and
    // ends without an error.
    auto quiet = next_shared_frame(a, steady_clock::now() + std::chrono::milliseconds(20));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->outcome, SharedFrame::NothingNew);

    std::thread painter([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        server.fill(kFirst, 50, 60, 70);
    });
    // The 20 seconds are only an upper limit; the wait should end soon after the painter draws at
    // about 30 ms.
    auto changed = next_shared_frame(a, steady_clock::now() + std::chrono::seconds(20));
    // Joined before the assertion, because a failed ASSERT returns at once and destroying a
    // joinable thread terminates the program.
    painter.join();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->outcome, SharedFrame::NewImage);
    EXPECT_EQ(a.image.pixel(0, 0)[1], 60);
}

// On a real X server a session that took the picture before takes only what was drawn on
// since; one that missed pictures takes the picture whole. Either way every session's picture
// is the screen.
TEST(SharedCaptureOnX11, EverySessionsPictureIsTheScreenWhetherItTookEveryPictureOrNot) {
    test::Xvfb xvfb(320, 240);
    ASSERT_TRUE(xvfb.ok());
    test::X11Painter painter(xvfb.display());
    painter.fill(0, 0, 320, 240, 0x204060);
    os::X11DisplayServer server(xvfb.display());
    auto outputs = enumerate_outputs(server);
    ASSERT_TRUE(outputs);
    SharedCaptures captures;
    auto a = open_shared_capture(captures, server, outputs->front());
    auto b = open_shared_capture(captures, server, outputs->front());
    ASSERT_TRUE(a && b);
    auto next = [](SessionCapture& session) {
        auto frame = next_shared_frame(session, steady_clock::now() + std::chrono::seconds(60));
        EXPECT_TRUE(frame && frame->outcome == SharedFrame::NewImage);
        // A failed call yields an empty area, which matches none of the rectangles expected below.
        return frame ? frame->changed : os::PictureArea{};
    };
    // Takes the screen through a separate duplication outside the shared captures, so it uses up
    // no picture of a or b. An empty changed area means that both images are equal.
    auto is_the_screen = [&](const os::BgraImage& image) {
        auto fresh = server.open_duplication(outputs->front());
        os::BgraImage screen;
        EXPECT_TRUE(fresh && (*fresh)->acquire(screen));
        return os::changed_area(screen, image).empty();
    };
    const os::PictureArea whole{0, 0, 320, 240};
    EXPECT_EQ(next(*a), whole);
    EXPECT_EQ(next(*b), whole);

    // Three blinks that `a` takes one by one, while `b` looks away.
    for (int16_t x : {10, 200, 10}) {
        // The factor repeats x in all three colour bytes: 10 gives 0x0A0A0A and 200 gives
        // 0xC8C8C8. The third pass repaints x = 10 in the colour it already has and still expects
        // that rectangle, so the area follows the drawing and not a difference in pixels.
        painter.fill(x, 100, 2, 18, static_cast<uint32_t>(0x10101 * x));
        EXPECT_EQ(next(*a), (os::PictureArea{static_cast<uint32_t>(x), 100, 2, 18}));
        EXPECT_TRUE(is_the_screen(a->image));
    }
    // Having missed pictures in between, b cannot rely on the last rectangle alone and takes
    // everything.
    EXPECT_EQ(next(*b), whole);
    EXPECT_TRUE(is_the_screen(b->image));

    // Both took the last picture: both take only the next change.
    painter.fill(300, 0, 20, 20, 0xffffff);
    EXPECT_EQ(next(*a), (os::PictureArea{300, 0, 20, 20}));
    EXPECT_EQ(next(*b), (os::PictureArea{300, 0, 20, 20}));
    EXPECT_TRUE(is_the_screen(a->image));
    EXPECT_TRUE(is_the_screen(b->image));
}

}  // namespace
}  // namespace quorvane::capture
