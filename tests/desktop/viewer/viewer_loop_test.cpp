#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "desktop/viewer/fake_native_window.h"
#include "desktop/viewer/open_viewer_window.h"
#include "proto/debug_text.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// The window thread on a fake native window; the test reads the fake only after the thread
// has reported its end.
struct FakeWindowPlatform {
    std::vector<os::WindowEvent> first_events;
    bool fail_open = false;
    std::function<void()> hold_first_wait;
    // What the window's owner gave to be told of the window's loss from another thread.
    std::promise<std::function<void()>> lost_hook;
    std::shared_ptr<std::vector<std::string>> warnings =
        std::make_shared<std::vector<std::string>>();

    viewer::ViewerPlatform platform() {
        viewer::ViewerPlatform out;
        out.clock = &system_monotonic_clock();
        out.create_decoder = [] { return os::create_h264_decoder(); };
        out.screen_size = [] { return os::WindowSize{1920, 1080}; };
        out.open_window = [this](const os::NativeWindowOptions& options)
            -> Result<std::unique_ptr<os::NativeWindow>> {
            if (fail_open) {
                return fail("нет дисплея");
            }
            EXPECT_EQ(options.client_size, (os::WindowSize{1280, 720}));
            auto fake = std::make_unique<FakeNativeWindow>();
            if (!first_events.empty()) {
                fake->event_batches.push_back(first_events);
            }
            fake->warnings_sink = warnings;
            fake->hold_first_wait = hold_first_wait;
            lost_hook.set_value(options.lost);
            return std::unique_ptr<os::NativeWindow>(std::move(fake));
        };
        return out;
    }
};

viewer::ViewerWindowParams params() {
    viewer::ViewerWindowParams out;
    out.title = "Quorvane — host напрямую";
    out.screen_width = 1280;
    out.screen_height = 720;
    return out;
}

std::vector<std::string> drain(viewer::WindowReceiver& receiver) {
    std::vector<std::string> out;
    while (auto item = receiver.try_recv()) {
        if (!item->has_value()) {
            break;
        }
        out.push_back(**item ? quorvane::proto::debug_text(***item) : std::string("end"));
    }
    return out;
}

TEST(ViewerLoop, SessionCloseWithAReasonShowsItThenEndsWithTheMarker) {
    FakeWindowPlatform fakes;
    auto [sender, receiver] = make_unbounded_channel<viewer::WindowItem>();
    auto opened = viewer::open_viewer_window(params(), std::move(sender), fakes.platform());
    ASSERT_TRUE(opened) << opened.error().full();
    opened->ui->close("Неверный пароль");
    opened->ui->close("другая причина");
    auto report = opened->end_report.blocking_recv();
    ASSERT_TRUE(report);
    EXPECT_TRUE(*report);
    EXPECT_EQ(*fakes.warnings,
              std::vector<std::string>{"Соединение разорвано.\n\nНеверный пароль"});
    EXPECT_EQ(drain(receiver), std::vector<std::string>{"end"});
}

TEST(ViewerLoop, UserClosingTheWindowEndsWithoutAMessage) {
    FakeWindowPlatform fakes;
    fakes.first_events = {os::window_event::CloseRequested{}};
    auto [sender, receiver] = make_unbounded_channel<viewer::WindowItem>();
    auto opened = viewer::open_viewer_window(params(), std::move(sender), fakes.platform());
    ASSERT_TRUE(opened);
    auto report = opened->end_report.blocking_recv();
    ASSERT_TRUE(report);
    EXPECT_TRUE(*report);
    EXPECT_TRUE(fakes.warnings->empty());
    EXPECT_EQ(drain(receiver), std::vector<std::string>{"end"});
}

// The native window finds itself gone on another thread while the window's own thread is held in
// its first frame: the session gets the end marker from that finding, not once the thread is free.
TEST(ViewerLoop, WindowGoneWhileItsThreadIsHeldEndsTheSessionAtOnce) {
    FakeWindowPlatform fakes;
    fakes.first_events = {os::window_event::Lost{"окно закрыто другой программой"}};
    std::promise<void> release;
    fakes.hold_first_wait = [held = release.get_future().share()] { held.wait(); };
    std::future<std::function<void()>> lost = fakes.lost_hook.get_future();
    auto [sender, receiver] = make_unbounded_channel<viewer::WindowItem>();
    auto opened = viewer::open_viewer_window(params(), std::move(sender), fakes.platform());
    ASSERT_TRUE(opened);
    // Lets the thread go however the test ends.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) {
                promise.set_value();
            }
        }
        ~Release() { now(); }
    } held{release};
    const std::function<void()> tell = lost.get();
    ASSERT_TRUE(tell);
    tell();
    tell();  // found again: one marker all the same

    auto marker = receiver.blocking_recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(marker && *marker);
    EXPECT_FALSE(marker->value().has_value());
    auto more = receiver.try_recv();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);

    // Once free, the thread takes the loss as its own and ends with its reason.
    held.now();
    auto report = opened->end_report.blocking_recv();
    ASSERT_TRUE(report);
    ASSERT_FALSE(*report);
    EXPECT_EQ(report->error().full(), "окно просмотра: окно закрыто другой программой");
}

TEST(ViewerLoop, WindowThatCannotOpenReportsItsError) {
    FakeWindowPlatform fakes;
    fakes.fail_open = true;
    auto [sender, receiver] = make_unbounded_channel<viewer::WindowItem>();
    auto opened = viewer::open_viewer_window(params(), std::move(sender), fakes.platform());
    ASSERT_TRUE(opened);
    auto report = opened->end_report.blocking_recv();
    ASSERT_TRUE(report);
    ASSERT_FALSE(*report);
    EXPECT_EQ(report->error().full(), "нет дисплея");
    // The end marker follows, as for every window's end: the session, which holds senders of
    // this channel itself, learns of the end from it. The window's thread sends it just after
    // the report.
    auto marker = receiver.blocking_recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(marker && *marker);
    EXPECT_FALSE(marker->value().has_value());
    // Nothing follows: the channel closes once the window's thread has let go of its sender,
    // which may be a moment after the marker.
    EXPECT_FALSE(receiver.blocking_recv_for(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quorvane::test
