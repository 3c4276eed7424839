#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "os/x11/display_x11.h"
#include "support/x11/x11_painter.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

using Painter = test::X11Painter;

uint32_t rgb_at(const BgraImage& image, uint32_t x, uint32_t y) {
    const uint8_t* p = image.pixel(x, y);
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// Damage notices travel asynchronously: poll until a picture comes.
AcquireOutcome acquire_within(Duplication& duplication, BgraImage& image,
                              std::chrono::milliseconds limit = 120s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto acquired = duplication.acquire(image);
        EXPECT_TRUE(acquired) << acquired.error().full();
        if (!acquired || acquired->outcome != AcquireOutcome::NothingNew ||
            std::chrono::steady_clock::now() > end) {
            return acquired ? acquired->outcome : AcquireOutcome::AccessLost;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Polls until the duplication reports AccessLost; pictures on the way are fine.
bool lost_within(Duplication& duplication, BgraImage& image, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto acquired = duplication.acquire(image);
        if (acquired && acquired->outcome == AcquireOutcome::AccessLost) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(X11Display, ListsTheScreenAsOneNumberedMonitor) {
    test::Xvfb xvfb(1280, 720);
    ASSERT_TRUE(xvfb.ok());
    X11DisplayServer server(xvfb.display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays) << displays.error().full();
    ASSERT_EQ(displays->size(), 1u);
    EXPECT_EQ((*displays)[0].name, "\\\\.\\DISPLAY1");
    EXPECT_EQ((*displays)[0].rect, (DisplayRect{0, 0, 1280, 720}));
    EXPECT_TRUE((*displays)[0].attached);
}

TEST(X11Display, UnreachableServerIsAnError) {
    X11DisplayServer server(":99999");
    auto displays = server.list_displays();
    ASSERT_FALSE(displays);
    EXPECT_EQ(displays.error().full(), "нет связи с X-сервером «:99999»");
}

TEST(X11Display, CapturesWhatIsDrawnAndOnlyWhenItChanges) {
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    Painter painter(xvfb.display());
    painter.fill(0, 0, 640, 480, 0x000000);
    painter.fill(10, 20, 100, 50, 0xff8000);

    X11DisplayServer server(xvfb.display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays);
    auto duplication = server.open_duplication(displays->front());
    ASSERT_TRUE(duplication) << duplication.error().full();
    EXPECT_EQ((*duplication)->width(), 640u);
    EXPECT_EQ((*duplication)->height(), 480u);

    // The first call always gives the current picture.
    BgraImage image;
    auto first = (*duplication)->acquire(image);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->outcome, AcquireOutcome::NewImage);
    EXPECT_GT(first->present_us, 0u);
    ASSERT_EQ(image.width, 640u);
    EXPECT_EQ(rgb_at(image, 10, 20), 0xff8000u);
    EXPECT_EQ(rgb_at(image, 109, 69), 0xff8000u);
    EXPECT_EQ(rgb_at(image, 110, 69), 0x000000u);
    EXPECT_EQ(rgb_at(image, 9, 20), 0x000000u);

    // A static screen gives nothing new.
    std::this_thread::sleep_for(50ms);
    auto second = (*duplication)->acquire(image);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->outcome, AcquireOutcome::NothingNew);

    painter.fill(600, 400, 40, 80, 0x00ff40);
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
    EXPECT_EQ(rgb_at(image, 639, 479), 0x00ff40u);
    EXPECT_EQ(rgb_at(image, 10, 20), 0xff8000u);
}

TEST(X11Display, LosingTheServerIsAccessLost) {
    auto xvfb = std::make_unique<test::Xvfb>(320, 240);
    ASSERT_TRUE(xvfb->ok());
    X11DisplayServer server(xvfb->display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays);
    auto duplication = server.open_duplication(displays->front());
    ASSERT_TRUE(duplication);
    BgraImage image;
    ASSERT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
    xvfb.reset();
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::AccessLost);
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::AccessLost);
}

TEST(X11Display, MonitorsOfAWideScreenAreCapturedSeparately) {
    test::XorgDummy xorg(3840, 1080);
    if (!xorg.ok()) {
        GTEST_SKIP() << xorg.problem();
    }
    ASSERT_TRUE(xorg.add_monitor("SIDE", 1920, 1080, 1920, 0));
    X11DisplayServer server(xorg.display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays) << displays.error().full();
    ASSERT_EQ(displays->size(), 2u);
    EXPECT_EQ((*displays)[0].name, "\\\\.\\DISPLAY1");
    EXPECT_EQ((*displays)[0].rect, (DisplayRect{0, 0, 1920, 1080}));
    EXPECT_EQ((*displays)[1].name, "\\\\.\\DISPLAY2");
    EXPECT_EQ((*displays)[1].rect, (DisplayRect{1920, 0, 3840, 1080}));

    Painter painter(xorg.display());
    painter.fill(0, 0, 3840, 1080, 0x101010);
    painter.fill(1920, 0, 64, 64, 0x2040ff);
    auto side = server.open_duplication((*displays)[1]);
    ASSERT_TRUE(side) << side.error().full();
    auto main = server.open_duplication((*displays)[0]);
    ASSERT_TRUE(main) << main.error().full();
    BgraImage side_image;
    BgraImage main_image;
    ASSERT_EQ(acquire_within(**side, side_image), AcquireOutcome::NewImage);
    ASSERT_EQ(acquire_within(**main, main_image), AcquireOutcome::NewImage);
    EXPECT_EQ(rgb_at(side_image, 0, 0), 0x2040ffu);
    EXPECT_EQ(rgb_at(side_image, 64, 0), 0x101010u);
    EXPECT_EQ(rgb_at(main_image, 0, 0), 0x101010u);

    // A change on one monitor is a new picture there only.
    painter.fill(100, 100, 10, 10, 0xffffff);
    EXPECT_EQ(acquire_within(**main, main_image), AcquireOutcome::NewImage);
    EXPECT_EQ(rgb_at(main_image, 105, 105), 0xffffffu);
    EXPECT_EQ(acquire_within(**side, side_image, 200ms), AcquireOutcome::NothingNew);
}

}  // namespace
}  // namespace quorvane::os

namespace quorvane::os {
namespace {

struct X11LayoutChange : ::testing::Test {
    test::XorgDummy xorg{3840, 1080};
    std::unique_ptr<X11DisplayServer> server;
    std::vector<std::unique_ptr<Duplication>> duplications;
    BgraImage image;

    void SetUp() override {
        if (!xorg.ok()) {
            GTEST_SKIP() << xorg.problem();
        }
        ASSERT_TRUE(xorg.add_monitor("SIDE", 1920, 1080, 1920, 0));
        server = std::make_unique<X11DisplayServer>(xorg.display());
        auto displays = server->list_displays();
        ASSERT_TRUE(displays);
        ASSERT_EQ(displays->size(), 2u);
        for (const auto& display : *displays) {
            auto duplication = server->open_duplication(display);
            ASSERT_TRUE(duplication);
            ASSERT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
            duplications.push_back(std::move(*duplication));
        }
    }
};

TEST_F(X11LayoutChange, ModeChangeIsAccessLost) {
    ASSERT_EQ(test::run_with_display(xorg.display(),
                                     {"xrandr", "--output", "DUMMY0", "--mode", "1680x1050"}),
              0);
    EXPECT_TRUE(lost_within(*duplications[0], image, 120s));
}

TEST(MonitorNumbers, AMonitorKeepsItsNumberAndANewOneNeverTakesAGoneOnesNumber) {
    using Kind = MonitorIdentity::Kind;
    MonitorNumbers numbers;
    EXPECT_EQ(numbers.number_of({Kind::Output, 70}), 1u);
    EXPECT_EQ(numbers.number_of({Kind::Name, 300}), 2u);
    EXPECT_EQ(numbers.number_of({Kind::Name, 301}), 3u);
    // Listed again, in any order and after others went: the same numbers.
    EXPECT_EQ(numbers.number_of({Kind::Name, 301}), 3u);
    EXPECT_EQ(numbers.number_of({Kind::Output, 70}), 1u);
    // An output and a name with the same X id are different monitors.
    EXPECT_EQ(numbers.number_of({Kind::Name, 70}), 4u);
    EXPECT_EQ(numbers.number_of({Kind::Output, 71}), 5u);
}

// Three monitors, then the middle one goes: the others keep their numbers, and the gone one's
// number names nothing, even after a new monitor comes.
TEST_F(X11LayoutChange, NumbersStayWithTheirMonitorsAndLogsNameThemByTheirOwnNames) {
    ASSERT_EQ(test::run_with_display(xorg.display(), {"xrandr", "--delmonitor", "SIDE"}), 0);
    ASSERT_TRUE(xorg.add_monitor("LEFT", 640, 1080, 1920, 0));
    ASSERT_TRUE(xorg.add_monitor("RIGHT", 1280, 1080, 2560, 0));
    X11DisplayServer fresh(xorg.display());
    auto before = fresh.list_displays();
    ASSERT_TRUE(before) << before.error().full();
    ASSERT_EQ(before->size(), 3u);
    EXPECT_EQ((*before)[0].name, "\\\\.\\DISPLAY1");
    EXPECT_EQ((*before)[0].label, "DUMMY0");
    EXPECT_EQ((*before)[1].name, "\\\\.\\DISPLAY2");
    EXPECT_EQ((*before)[1].label, "LEFT");
    EXPECT_EQ((*before)[2].name, "\\\\.\\DISPLAY3");
    EXPECT_EQ((*before)[2].label, "RIGHT");
    EXPECT_EQ((*before)[2].rect, (DisplayRect{2560, 0, 3840, 1080}));

    ASSERT_EQ(test::run_with_display(xorg.display(), {"xrandr", "--delmonitor", "LEFT"}), 0);
    ASSERT_TRUE(xorg.add_monitor("OTHER", 640, 1080, 1920, 0));
    auto after = fresh.list_displays();
    ASSERT_TRUE(after) << after.error().full();
    std::map<std::string, std::string> names;
    for (const auto& display : *after) {
        names[display.label] = display.name;
    }
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"DUMMY0", "\\\\.\\DISPLAY1"},
                                                         {"RIGHT", "\\\\.\\DISPLAY3"},
                                                         {"OTHER", "\\\\.\\DISPLAY4"}}));
}

TEST_F(X11LayoutChange, RemovedMonitorIsAccessLost) {
    ASSERT_EQ(test::run_with_display(xorg.display(), {"xrandr", "--delmonitor", "SIDE"}), 0);
    EXPECT_TRUE(lost_within(*duplications[1], image, 120s));
    // The other monitor is untouched.
    auto acquired = duplications[0]->acquire(image);
    ASSERT_TRUE(acquired);
    EXPECT_NE(acquired->outcome, AcquireOutcome::AccessLost);
}

}  // namespace
}  // namespace quorvane::os
