/*
 * Checks how display names become monitor numbers, how outputs are ordered, and what list of
 * monitors results. The parsing and sorting tests run on hand-built values, while the last test
 * goes through a fake display server. The helpers build outputs from a number and a position, then
 * turn sorted outputs back into numbers, so an expected order reads as a short list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/capture/displays.h"
#include "support/os/display_fake.h"

namespace quorvane::capture {
namespace {

const std::string kPrefix = "\\\\.\\DISPLAY";

DisplayOutput output(uint32_t number, int32_t left, int32_t top, int32_t width = 1920,
                     int32_t height = 1080) {
    // The rectangle holds edges, not a size: left 1920 with width 2560 gives right 4480.
    return {kPrefix + std::to_string(number), {left, top, left + width, top + height}};
}

std::vector<uint32_t> numbers(const std::vector<DisplayOutput>& outputs) {
    std::vector<uint32_t> out;
    for (const auto& o : outputs) {
        // An output whose name does not parse shows up as 0.
        out.push_back(display_number(o.name));
    }
    return out;
}

TEST(DisplayNumber, ParsesTheDeviceNameSuffix) {
    struct Case {
        std::string name;
        uint32_t number;
    };
    // One leading plus and leading zeros are accepted. 4294967295 is the largest value that fits,
    // and one more gives 0 instead of wrapping.
    const Case cases[] = {
        {kPrefix + "1", 1},
        {kPrefix + "+7", 7},
        {kPrefix + "007", 7},
        {kPrefix + "4294967295", 4294967295u},
        {kPrefix, 0},  // the bare prefix: 11 bytes
        {kPrefix + "+", 0},
        {kPrefix + "-1", 0},
        {kPrefix + "4294967296", 0},
        {kPrefix + "99999999999999999999999", 0},
        {kPrefix + "1a", 0},
        {kPrefix + " 1", 0},
        {kPrefix + "++1", 0},
        {"\\\\.\\display1", 0},
        {"DISPLAY1", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_number(c.name), c.number) << c.name;
    }
}

TEST(MonitorOrder, OriginFirstThenByNumberKeepingEqualsInPlace) {
    struct Case {
        std::vector<DisplayOutput> outputs;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {{output(1, 1920, 0), output(2, 0, 0)}, {2, 1}},
        {{output(3, -1920, 0), output(1, 1920, 0), output(2, 0, 0)}, {2, 1, 3}},
        // Outputs without a number (0) sort before numbered ones off the origin.
        {{output(2, 1920, 0), {"HDMI-1", {3840, 0, 5760, 1080}}, output(4, 0, 0)}, {4, 0, 2}},
        // Origin alone decides, not the number.
        {{output(1, 0, 1080), output(9, 0, 0)}, {9, 1}},
    };
    for (const auto& c : cases) {
        // Sorting works in place and the cases are const, so each run sorts a copy.
        auto outputs = c.outputs;
        sort_outputs(outputs);
        EXPECT_EQ(numbers(outputs), c.expected);
    }

    // Equal keys keep the server's order (two mirrored monitors at the origin
    // with the same number cannot happen, but two unnumbered ones can).
    std::vector<DisplayOutput> unnamed = {{"b", {100, 0, 200, 100}}, {"a", {200, 0, 300, 100}}};
    // Both are unnumbered and off the origin, so they tie; sorting by name would put "a" first.
    sort_outputs(unnamed);
    EXPECT_EQ(unnamed[0].name, "b");
    EXPECT_EQ(unnamed[1].name, "a");
}

TEST(MonitorList, AttachedNumberedMonitorsInOrder) {
    os::FakeDisplayServer server;
    auto detached = output(3, 3840, 0);
    detached.attached = false;
    server.set_displays({output(1, 1920, 0, 2560, 1440),
                         output(2, 0, 0),
                         {"HDMI-1", {5000, 0, 6024, 768}},
                         detached});

    auto outputs = enumerate_outputs(server);
    ASSERT_TRUE(outputs);
    // The detached output is gone, but HDMI-1 stays as 0, ahead of 1.
    EXPECT_EQ(numbers(*outputs), (std::vector<uint32_t>{2, 0, 1}));

    auto monitors = list_monitors(server);
    ASSERT_TRUE(monitors);
    // Here HDMI-1 is dropped too, and sizes come from the edges: 4480 - 1920 = 2560.
    EXPECT_EQ(*monitors, (std::vector<Monitor>{{2, 1920, 1080}, {1, 2560, 1440}}));

    // The displays are still set, so the error must win over them and arrive with its text
    // unchanged.
    server.fail_listing(Error("нет экрана"));
    auto failed = list_monitors(server);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "нет экрана");
}

}  // namespace
}  // namespace quorvane::capture
