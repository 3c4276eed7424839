/*
 * Draws on a test X server and compares what the display code reports with what was drawn: monitor
 * lists, captured pixels, changed areas and the loss of a monitor or server. `X11Painter` draws;
 * `acquire_within`, `settle` and `lost_within` poll a duplication, because X reports changes with
 * a delay; `rgb_at`, `same_pixels` and `covers` judge the result. Single-screen tests use Xvfb,
 * those with several monitors use `XorgDummy` and are skipped where it cannot run. A duplication
 * updates the image it filled before, so tests about changed areas keep passing the same one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "os/x11/display_x11.h"
#include "support/x11/x11_painter.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

using Painter = test::X11Painter;

// Pixels lie in memory as blue, green, red; the result is 0xRRGGBB, the form `Painter::fill`
// takes, so the bytes 00 80 ff give 0xff8000.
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
        // Time is checked after the acquire, so at least one is made whatever the limit. When the
        // limit passes, the result is `NothingNew`, which lets a test also show that no picture
        // came. An error ends the wait as `AccessLost`, with the expectation above already failed.
        if (!acquired || acquired->outcome != AcquireOutcome::NothingNew ||
            std::chrono::steady_clock::now() > end) {
            return acquired ? acquired->outcome : AcquireOutcome::AccessLost;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Takes pictures until none has come for a while (damage notices of a few drawings may come
// in several pictures): whether any came, and the union of where they changed.
std::optional<PictureArea> settle(Duplication& duplication, BgraImage& image) {
    std::optional<PictureArea> changed;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto end = quiet_since + 120s;
    while (std::chrono::steady_clock::now() < end) {
        auto acquired = duplication.acquire(image);
        EXPECT_TRUE(acquired) << acquired.error().full();
        // On an error or a loss, whatever had changed up to then is still returned.
        if (!acquired || acquired->outcome == AcquireOutcome::AccessLost) {
            return changed;
        }
        if (acquired->outcome == AcquireOutcome::NewImage) {
            // The union starts from an empty area, which must add nothing; otherwise each result
            // would stretch to the corner at 0, 0.
            changed = unite(changed.value_or(PictureArea{}), acquired->changed);
            // Each picture starts the 200 ms of quiet anew. As long as none has come, quiet alone
            // does not end the loop, only the 120 s limit does.
            quiet_since = std::chrono::steady_clock::now();
        } else if (changed && std::chrono::steady_clock::now() - quiet_since > 200ms) {
            return changed;
        }
        std::this_thread::sleep_for(2ms);
    }
    return changed;
}

// The screen as a new duplication reads it, whole.
BgraImage whole_screen(X11DisplayServer& server, const DisplayInfo& display) {
    BgraImage image;
    // A new duplication has no earlier picture to build on, so its first one is read in full. That
    // makes it an independent reference for an image updated piece by piece.
    auto duplication = server.open_duplication(display);
    EXPECT_TRUE(duplication);
    if (duplication) {
        EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
    }
    return image;
}

bool same_pixels(const BgraImage& a, const BgraImage& b) {
    if (a.width != b.width || a.height != b.height) {
        return false;
    }
    for (uint32_t y = 0; y < a.height; ++y) {
        // Rows are fetched one by one, so any padding between them is not compared; all four bytes
        // of each pixel are.
        if (std::memcmp(a.row(y), b.row(y), size_t{a.width} * 4) != 0) {
            return false;
        }
    }
    return true;
}

// Edges may coincide, so an area covers itself. Tests use it both ways: the change must cover the
// drawing, and the allowed area must cover the change.
bool covers(const PictureArea& area, const PictureArea& part) {
    return area.left <= part.left && area.top <= part.top &&
           area.left + area.width >= part.left + part.width &&
           area.top + area.height >= part.top + part.height;
}

// Polls until the duplication reports AccessLost; pictures on the way are fine.
bool lost_within(Duplication& duplication, BgraImage& image, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto acquired = duplication.acquire(image);
        // Unlike in `acquire_within`, a failed acquire does not count as a loss here; polling goes
        // on.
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
    // `DisplayRect` holds left, top, right and bottom edges, while `PictureArea` holds left, top,
    // width and height.
    EXPECT_EQ((*displays)[0].rect, (DisplayRect{0, 0, 1280, 720}));
    EXPECT_TRUE((*displays)[0].attached);
}

TEST(X11Display, UnreachableServerIsAnError) {
    // Creating the object reports nothing even for a server that is not there; the error comes
    // with the first listing.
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
    // Drawn before the duplication exists, so only a full first reading can show it. The rectangle
    // spans x 10 to 109 and y 20 to 69, and the checks below look just inside and just outside
    // those edges.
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

    // The rectangle ends in the last pixel, 639, 479. The earlier orange one must still be in the
    // image, though this drawing did not touch it.
    painter.fill(600, 400, 40, 80, 0x00ff40);
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
    EXPECT_EQ(rgb_at(image, 639, 479), 0x00ff40u);
    EXPECT_EQ(rgb_at(image, 10, 20), 0xff8000u);
}

// Once it has a picture, the duplication reads only what was drawn on since into it (a caret's
// blink is a few rows of the screen), and the picture still equals the whole screen.
TEST(X11Display, APictureTakenAgainReadsOnlyWhatWasDrawnAndEqualsTheScreen) {
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    Painter painter(xvfb.display());
    // Thirty stripes of 16 rows, each in its own colour, so rows copied to a wrong height are
    // noticed.
    for (int16_t y = 0; y < 480; y += 16) {
        painter.fill(0, y, 640, 16, 0x010203u * static_cast<uint32_t>(y / 16 + 1));
    }
    X11DisplayServer server(xvfb.display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays);
    auto duplication = server.open_duplication(displays->front());
    ASSERT_TRUE(duplication);
    BgraImage image;
    // Waits for quiet instead of taking one picture, so that late notices about the stripes are
    // not counted as part of the first drawing below.
    auto first = settle(**duplication, image);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (PictureArea{0, 0, 640, 480}));

    struct Drawing {
        const char* what;
        std::vector<PictureArea> rects;  // what is drawn
        PictureArea within;              // what the pictures may have read at most
    };
    // Changes are reported as one rectangle around everything: the two corners, 3 x 3 at 0, 0 and
    // 10 x 10 ending at 640, 480, together span the whole screen.
    const Drawing drawings[] = {
        {"a caret", {{100, 100, 2, 18}}, {100, 100, 2, 18}},
        {"the caret again", {{100, 100, 2, 18}}, {100, 100, 2, 18}},
        {"two corners", {{0, 0, 3, 3}, {630, 470, 10, 10}}, {0, 0, 640, 480}},
        {"a line", {{0, 200, 640, 1}}, {0, 200, 640, 1}},
        {"the whole screen", {{0, 0, 640, 480}}, {0, 0, 640, 480}},
    };
    uint32_t colour = 0x30a050;
    for (const Drawing& drawing : drawings) {
        SCOPED_TRACE(drawing.what);
        for (const PictureArea& rect : drawing.rects) {
            // The colour moves on with each rectangle, so drawing the caret twice in one place
            // still changes its pixels: 0x40b060 first, then 0x50c070.
            painter.fill(static_cast<int16_t>(rect.left), static_cast<int16_t>(rect.top),
                         static_cast<uint16_t>(rect.width), static_cast<uint16_t>(rect.height),
                         colour += 0x101010);
        }
        auto changed = settle(**duplication, image);
        ASSERT_TRUE(changed);
        for (const PictureArea& rect : drawing.rects) {
            EXPECT_TRUE(covers(*changed, rect));
        }
        EXPECT_TRUE(covers(drawing.within, *changed)) << changed->left << "," << changed->top << " "
                                                      << changed->width << "x" << changed->height;
        EXPECT_TRUE(same_pixels(image, whole_screen(server, displays->front())));
    }

    // Another image is read whole.
    BgraImage other;
    painter.fill(300, 300, 4, 4, 0xffffff);
    // Only 16 pixels were drawn, but `other` holds none of the rest, so the changed area must be
    // the full screen.
    auto into_other = settle(**duplication, other);
    ASSERT_TRUE(into_other);
    EXPECT_EQ(*into_other, (PictureArea{0, 0, 640, 480}));
    EXPECT_TRUE(same_pixels(other, whole_screen(server, displays->front())));
}

TEST(X11Display, LosingTheServerIsAccessLost) {
    // Held by pointer so that the X server can be ended while the display object and its
    // duplication are still in use.
    auto xvfb = std::make_unique<test::Xvfb>(320, 240);
    ASSERT_TRUE(xvfb->ok());
    X11DisplayServer server(xvfb->display());
    auto displays = server.list_displays();
    ASSERT_TRUE(displays);
    auto duplication = server.open_duplication(displays->front());
    ASSERT_TRUE(duplication);
    BgraImage image;
    // One picture is taken first, so what gets lost is a working duplication.
    ASSERT_EQ(acquire_within(**duplication, image), AcquireOutcome::NewImage);
    xvfb.reset();
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::AccessLost);
    // Asked a second time because the loss must last.
    EXPECT_EQ(acquire_within(**duplication, image), AcquireOutcome::AccessLost);
}

TEST(X11Display, MonitorsOfAWideScreenAreCapturedSeparately) {
    test::XorgDummy xorg(3840, 1080);
    if (!xorg.ok()) {
        GTEST_SKIP() << xorg.problem();
    }
    // The arguments are name, width, height, x and y: the new monitor takes the right half of the
    // 3840-wide screen, and the first is expected to be left with the other half.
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
    // Screen column 1920 is column 0 of the side monitor, so the square covers its columns 0 to 63
    // and column 64 shows the background again.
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
    // The wait is expected to run its full 200 ms, giving a stray notice time to arrive.
    EXPECT_EQ(acquire_within(**side, side_image, 200ms), AcquireOutcome::NothingNew);

    // A drawing across both is read by each where it lies in its own picture.
    painter.fill(1900, 500, 40, 10, 0x80ff80);
    auto main_changed = settle(**main, main_image);
    auto side_changed = settle(**side, side_image);
    ASSERT_TRUE(main_changed);
    ASSERT_TRUE(side_changed);
    // The drawing spans columns 1900 to 1939 and the border is at 1920, so each monitor gets 20
    // columns: the main one from 1900, the side one from 0 in its own coordinates.
    EXPECT_EQ(*main_changed, (PictureArea{1900, 500, 20, 10}));
    EXPECT_EQ(*side_changed, (PictureArea{0, 500, 20, 10}));
    EXPECT_TRUE(same_pixels(main_image, whole_screen(server, (*displays)[0])));
    EXPECT_TRUE(same_pixels(side_image, whole_screen(server, (*displays)[1])));
}

}  // namespace
}  // namespace quorvane::os

namespace quorvane::os {
namespace {

// Starts each test with two monitors and a duplication for each that has already given a picture,
// so a later `AccessLost` comes from the change the test makes. `duplications` follows the
// listing: 0 is the first monitor, 1 is "SIDE". Both write into the same `image`, so only outcomes
// are checked, not pixels. Members are destroyed from the last to the first, so the duplications
// go before the server object and the X server goes last.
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
    // The mode is changed by a separate program, as a user would do it; the duplication has to
    // notice that by itself.
    ASSERT_EQ(test::run_with_display(xorg.display(),
                                     {"xrandr", "--output", "DUMMY0", "--mode", "1680x1050"}),
              0);
    EXPECT_TRUE(lost_within(*duplications[0], image, 120s));
}

TEST(MonitorNumbers, AMonitorKeepsItsNumberAndANewOneNeverTakesAGoneOnesNumber) {
    using Kind = MonitorIdentity::Kind;
    // Numbers are given in the order in which monitors are first asked about. Asking again uses
    // none up, so after 1, 2 and 3 the next new monitor gets 4.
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
    // The fixture's own server object has already listed "SIDE"; a new one starts counting from 1
    // with the three monitors present now.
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
    // "OTHER" has exactly the size and place of the removed "LEFT", yet it must get number 4 and
    // not 2: geometry does not make it the same monitor.
    ASSERT_TRUE(xorg.add_monitor("OTHER", 640, 1080, 1920, 0));
    auto after = fresh.list_displays();
    ASSERT_TRUE(after) << after.error().full();
    // Keyed by label, so the order in which the monitors are listed does not matter here.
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
    // Either a new picture or nothing new is fine; only a loss would mean that removing one
    // monitor disturbed the other.
    EXPECT_NE(acquired->outcome, AcquireOutcome::AccessLost);
}

}  // namespace
}  // namespace quorvane::os
