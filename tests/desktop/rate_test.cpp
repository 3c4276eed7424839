#include "desktop/rate.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

#include <ostream>
#include <vector>

namespace quorvane::rate {
namespace {

using Sizes = std::vector<Size>;

}  // namespace

void PrintTo(const BitrateChange& change, std::ostream* out) {
    *out << "{changed " << change.changed << ", " << change.bitrate << "}";
}
void PrintTo(const Size& size, std::ostream* out) {
    *out << size.width << "x" << size.height;
}

namespace {

TEST(ResolutionLadder, RungsForSourceSizes) {
    struct Case {
        Size source;
        Sizes rungs;
    };
    const Case cases[] = {
        {{2560, 1440},
         {{2560, 1440}, {1920, 1080}, {1600, 900}, {1280, 720}, {960, 540}, {640, 360}}},
        {{1366, 768}, {{1366, 768}, {1280, 720}, {960, 540}, {640, 360}}},
        {{1920, 1080}, {{1920, 1080}, {1600, 900}, {1280, 720}, {960, 540}, {640, 360}}},
        // Odd widths are rounded down to even; 1080 is not below the source height.
        {{1280, 1024}, {{1280, 1024}, {1124, 900}, {900, 720}, {674, 540}, {450, 360}}},
        {{640, 360}, {{640, 360}}},
        {{320, 200}, {{320, 200}}},
        {{3840, 2160},
         {{3840, 2160},
          {2560, 1440},
          {1920, 1080},
          {1600, 900},
          {1280, 720},
          {960, 540},
          {640, 360}}},
    };
    for (const auto& c : cases) {
        auto ladder = build_resolution_ladder(c.source.width, c.source.height, 0, 0);
        EXPECT_EQ(ladder.rungs, c.rungs) << c.source.width << "x" << c.source.height;
    }
}

TEST(ResolutionLadder, StartRungIsTheFirstAffordableOne) {
    struct Case {
        Size source;
        uint32_t start_bitrate;
        size_t current;
    };
    const Case cases[] = {
        {{1920, 1080}, 3000000, 1},  // 1600x900 needs 2880000
        {{1920, 1080}, 4147200, 0},  // exactly the source's need
        {{1920, 1080}, 4147199, 1},  // one bit short of it
        {{1920, 1080}, 500000, 4},   // 640x360 needs 460800
        {{1920, 1080}, 400000, 4},   // nothing fits: the last rung
        {{640, 360}, 1, 0},          // a single rung
        {{2560, 1440}, 80000000, 0},
    };
    for (const auto& c : cases) {
        auto ladder = build_resolution_ladder(c.source.width, c.source.height, c.start_bitrate, 7);
        EXPECT_EQ(ladder.current, c.current) << c.start_bitrate;
        EXPECT_EQ(ladder.last_change, 7u);
        EXPECT_FALSE(ladder.down_since || ladder.up_since);
    }
}

TEST(ResolutionLadder, FixedQualitiesIgnoreTheLadder) {
    struct Case {
        Quality quality;
        Size expected;
    };
    const Case cases[] = {
        {Quality{Quality::Original{}}, {1920, 1080}},
        {Quality{Quality::MaxHeight{720}}, {1280, 720}},
        {Quality{Quality::MaxHeight{1080}}, {1920, 1080}},
        {Quality{Quality::MaxHeight{2160}}, {1920, 1080}},
        {Quality{Quality::MaxHeight{721}}, {1280, 720}},  // 1281.7 wide: both rounded down to even
        {Quality{Quality::MaxHeight{540}}, {960, 540}},
    };
    for (const auto& c : cases) {
        auto ladder = build_resolution_ladder(1920, 1080, 100000000, 0);
        auto before = ladder.current;
        EXPECT_EQ(adapt_resolution(c.quality, 1920, 1080, ladder, 1, 60000000), c.expected)
            << quorvane::proto::quality_text(c.quality);
        EXPECT_EQ(ladder.current, before);
        EXPECT_FALSE(ladder.down_since);
    }
}

TEST(ResolutionLadder, AutoMovesOnlyAfterTheGuardAndTheWaits) {
    // Starts at the source rung (enough start bitrate), then the bitrate drops.
    auto ladder = build_resolution_ladder(1920, 1080, 5000000, 0);
    ASSERT_EQ(ladder.current, 0u);
    const uint32_t starved = 1000000;
    const uint32_t calm =
        2000000;  // 1280x720: neither 0.75 × need above it nor 1.25 × 1600x900's below
    const uint32_t rich = 4000000;
    struct Step {
        uint64_t now;
        uint32_t bitrate;
        Size expected;
    };
    const Step steps[] = {
        {0, starved, {1920, 1080}},        // lack noted at 0
        {3999999, starved, {1920, 1080}},  // the guard from building is not over
        {4000000, starved, {1600, 900}},   // guard over, lacking for 4 s
        {5000000, starved, {1600, 900}},   // lack noted again at 5 s
        {7999999, starved, {1600, 900}},   // the guard counts from the last move
        {8000000, starved, {1280, 720}},   // 3 s of lack, 4 s since the move
        {8500000, calm, {1280, 720}},      // dead band: the lack is forgotten
        {9000000, starved, {1280, 720}},   // lack noted again at 9 s
        {10999999, starved, {1280, 720}},
        {11000000, starved, {1280, 720}},  // 2 s of lack but only 3 s since the move
        {12000000, starved, {960, 540}},
        {13000000, rich, {960, 540}},  // surplus noted at 13 s
        {17999999, rich, {960, 540}},
        {18000000, rich, {1280, 720}},     // 5 s of surplus
        {22000000, rich, {1280, 720}},     // surplus noted at 22 s
        {23000000, 3000000, {1280, 720}},  // interrupted
        {24000000, rich, {1280, 720}},     // noted again at 24 s
        {28999999, rich, {1280, 720}},
        {29000000, rich, {1600, 900}},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(adapt_resolution(Quality{Quality::Auto{}}, 1920, 1080, ladder, s.bitrate, s.now),
                  s.expected)
            << "at " << s.now;
    }
}

TEST(ResolutionLadder, NothingMovesForFourSecondsAfterBuilding) {
    for (uint32_t bitrate : {1u, 500000u, 100000000u}) {
        auto ladder = build_resolution_ladder(1920, 1080, 3000000, 1000000);
        for (uint64_t now = 1000000; now < 5000000; now += 250000) {
            EXPECT_EQ(adapt_resolution(Quality{Quality::Auto{}}, 1920, 1080, ladder, bitrate, now),
                      (Size{1600, 900}));
        }
    }
}

TEST(ResolutionLadder, RequestedHeightsAreClampedOnTheHost) {
    struct Case {
        Quality in;
        Quality out;
    };
    const Case cases[] = {
        {Quality{Quality::MaxHeight{0}}, Quality{Quality::MaxHeight{240}}},
        {Quality{Quality::MaxHeight{1}}, Quality{Quality::MaxHeight{240}}},
        {Quality{Quality::MaxHeight{239}}, Quality{Quality::MaxHeight{240}}},
        {Quality{Quality::MaxHeight{720}}, Quality{Quality::MaxHeight{720}}},
        {Quality{Quality::MaxHeight{4320}}, Quality{Quality::MaxHeight{4320}}},
        {Quality{Quality::MaxHeight{4294967295u}}, Quality{Quality::MaxHeight{4320}}},
        {Quality{Quality::Auto{}}, Quality{Quality::Auto{}}},
        {Quality{Quality::Original{}}, Quality{Quality::Original{}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clamp_requested_quality(c.in), c.out) << quorvane::proto::quality_text(c.in);
    }
}

// A controller made at 10 s of a clock the test moves; times given to it are
// relative to that start (the monotonic clock is far from 0 when hosts run).
struct ControllerFixture {
    static constexpr uint64_t kStart = 10000000;
    test::ManualClock clock{at(kStart)};
    BitrateController controller;
    ControllerFixture(uint32_t bitrate, uint32_t maximum)
        : controller(bitrate, maximum, kStart, clock) {}

    static MonotonicInstant at(uint64_t micros) {
        return MonotonicInstant(std::chrono::microseconds(micros));
    }
    // Sends `seq` at `sent` and has it acknowledged at `acked`.
    BitrateChange round_trip(uint64_t seq, uint64_t sent, uint64_t acked) {
        controller.on_frame_sent(seq, kStart + sent);
        clock.set(at(kStart + acked));
        return controller.on_frame_ack(seq);
    }
};

TEST(BitrateController, WithoutAcknowledgementsNothingChangesAndMemoryIsBounded) {
    ControllerFixture f(4000000, 8000000);
    for (uint64_t seq = 1; seq <= 5000; ++seq) {
        f.controller.on_frame_sent(seq, seq * 16666);
    }
    EXPECT_EQ(f.controller.pending(), 1024u);
    EXPECT_EQ(f.controller.bitrate(), 4000000u);
}

TEST(BitrateController, StaleOrSkippedAcknowledgementsGiveNoSample) {
    ControllerFixture f(4000000, 8000000);
    for (uint64_t seq = 1; seq <= 4; ++seq) {
        f.controller.on_frame_sent(seq, 0);
    }
    // A late evaluation would cut if this produced a huge sample.
    f.clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(f.controller.on_frame_ack(0), (BitrateChange{false, 4000000}));
    EXPECT_EQ(f.controller.pending(), 4u);
    // Acknowledging 3 drops 1 and 2 without samples and samples 3.
    f.controller.on_frame_ack(3);
    EXPECT_EQ(f.controller.pending(), 1u);
    EXPECT_EQ(f.controller.on_frame_ack(3), (BitrateChange{false, f.controller.bitrate()}));
    EXPECT_EQ(f.controller.on_frame_ack(2), (BitrateChange{false, f.controller.bitrate()}));
    EXPECT_EQ(f.controller.pending(), 1u);
}

TEST(BitrateController, CutsOnQueueingWithAFloorAndSpacing) {
    struct Case {
        uint32_t bitrate;
        BitrateChange expected;
    };
    const Case cases[] = {
        {4000000, {true, 2800000}},
        {600000, {true, 500000}},  // not 420000
        {500000, {false, 500000}},
    };
    for (const auto& c : cases) {
        ControllerFixture f(c.bitrate, 8000000);
        // A base delay of 10 ms, then a sample 60 ms late at the first evaluation.
        EXPECT_EQ(f.round_trip(1, 0, 10000), (BitrateChange{false, c.bitrate}));
        EXPECT_EQ(f.round_trip(2, 150000, 250000), c.expected) << c.bitrate;
    }

    ControllerFixture f(4000000, 8000000);
    f.round_trip(1, 0, 10000);
    EXPECT_EQ(f.round_trip(2, 150000, 250000), (BitrateChange{true, 2800000}));
    // The next evaluation 200 ms later is within 300 ms of the cut: no cut.
    EXPECT_EQ(f.round_trip(3, 350000, 450000), (BitrateChange{false, 2800000}));
    // 200 ms on, the cut is possible again.
    // 2800000 × 0.7 is 1959999.99… in floating point, truncated.
    EXPECT_EQ(f.round_trip(4, 550000, 650000), (BitrateChange{true, 1959999}));
}

TEST(BitrateController, SpreadAloneCuts) {
    ControllerFixture f(4000000, 8000000);
    // Average queueing stays below 40 ms but one sample is 130 ms late.
    f.round_trip(1, 0, 10000);
    for (uint64_t seq = 2; seq < 9; ++seq) {
        f.round_trip(seq, seq * 20000, seq * 20000 + 10000);
    }
    EXPECT_EQ(f.round_trip(9, 100000, 240000), (BitrateChange{true, 2800000}));
}

TEST(BitrateController, RaisesSlowlyUpToTheMaximum) {
    ControllerFixture f(1000000, 1150000);
    // Calm link: 10 ms every time; evaluations every 200 ms. The first raise
    // may come 500 ms after the start, the next ones 500 ms apart.
    uint64_t seq = 0;
    auto calm_ack_at = [&](uint64_t t) { return f.round_trip(++seq, t - 10000, t); };
    EXPECT_EQ(calm_ack_at(10000), (BitrateChange{false, 1000000}));
    EXPECT_EQ(calm_ack_at(210000), (BitrateChange{false, 1000000}));
    EXPECT_EQ(calm_ack_at(410000), (BitrateChange{false, 1000000}));
    EXPECT_EQ(calm_ack_at(610000), (BitrateChange{true, 1100000}));
    EXPECT_EQ(calm_ack_at(810000), (BitrateChange{false, 1100000}));
    EXPECT_EQ(calm_ack_at(1110001), (BitrateChange{true, 1150000}));   // capped
    EXPECT_EQ(calm_ack_at(1710002), (BitrateChange{false, 1150000}));  // at the maximum
}

TEST(BitrateController, NoRaiseWithinTwoSecondsOfACut) {
    ControllerFixture f(4000000, 8000000);
    f.round_trip(1, 0, 10000);
    ASSERT_EQ(f.round_trip(2, 150000, 250000), (BitrateChange{true, 2800000}));
    // Calm again from here on: raises wait until 2 s after the cut.
    uint64_t seq = 2;
    auto calm_ack_at = [&](uint64_t t) { return f.round_trip(++seq, t - 10000, t); };
    for (uint64_t t = 450000; t <= 2250000; t += 200000) {
        EXPECT_EQ(calm_ack_at(t), (BitrateChange{false, 2800000})) << t;
    }
    EXPECT_EQ(calm_ack_at(2450000), (BitrateChange{true, 3080000}));
}

TEST(BitrateController, LoweringTheMaximumLowersTheBitrate) {
    BitrateController controller(4000000, 8000000, 0);
    controller.set_max_bitrate(3000000);
    EXPECT_EQ(controller.bitrate(), 3000000u);
    controller.set_max_bitrate(6000000);
    EXPECT_EQ(controller.bitrate(), 3000000u);
}

TEST(CaptureBitrates, DerivedFromConfigurationOrSize) {
    EXPECT_EQ(default_bitrate(1920, 1080, 60), 12441600u);
    EXPECT_EQ(default_bitrate(640, 480, 30), 3000000u);
    EXPECT_EQ(default_bitrate(7680, 4320, 240), 80000000u);
    EXPECT_EQ(configured_bitrate(600000, 1920, 1080, 60), 600000u);
    EXPECT_EQ(configured_bitrate(std::nullopt, 1920, 1080, 60), 12441600u);
    EXPECT_EQ(start_bitrate(600000), 500000u);
    EXPECT_EQ(start_bitrate(12441600), 6220800u);
    EXPECT_EQ(maximum_bitrate(600000, {1920, 1080}, 60), 600000u);
    EXPECT_EQ(maximum_bitrate(100000, {1920, 1080}, 60), 500000u);
    EXPECT_EQ(maximum_bitrate(std::nullopt, {1280, 720}, 60), 5529600u);
}

}  // namespace
}  // namespace quorvane::rate
