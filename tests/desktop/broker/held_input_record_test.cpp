// The record of what brokers hold down, one entry per display: read back as written, with
// lines a cut-short write left skipped, and only the newest displays kept.
#include "desktop/broker/held_input_record.h"

#include <gtest/gtest.h>

namespace quorvane::broker {
namespace {

TEST(HeldInputRecord, EachDisplaysKeysComeBackAndTakingOneLeavesTheOthers) {
    const HeldInputRecords written{
        {":1", {{0x1E, false}, {0x1D, true}}, {0}}, {":2", {}, {1, 4}}, {":3", {}, {}}};
    HeldInputRecords read = parse_held_input(format_held_input(written));
    ASSERT_EQ(read.size(), 2u) << "a display holding nothing is left out";
    EXPECT_EQ(read[0], written[0]);
    EXPECT_EQ(read[1], written[1]);

    EXPECT_EQ(take_display_record(read, ":2"), written[1]);
    EXPECT_EQ(read, HeldInputRecords{written[0]});
    EXPECT_EQ(take_display_record(read, ":9"), (HeldInputRecord{":9", {}, {}}));
    EXPECT_EQ(read.size(), 1u);
}

TEST(HeldInputRecord, DamagedLinesAreSkippedAndAnUnfinishedLastLineIsNotRead) {
    const HeldInputRecords read = parse_held_input(
        "k 30 0\n"  // before any display: belongs to none
        ":1\nk 30 0\nk 70000 0\nk 30 2\nb 5\nb x\nk 31 1\n"
        ":1\nb 2\n"           // the same display again adds to it
        ":2\nk 32 0\nk 33");  // cut short
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], (HeldInputRecord{":1", {{30, false}, {31, true}}, {2}}));
    EXPECT_EQ(read[1], (HeldInputRecord{":2", {{32, false}}, {}}));
}

TEST(HeldInputRecord, ANewRecordReplacesItsDisplaysAndTheOldestDisplaysGoPastTheLimit) {
    HeldInputRecords records;
    for (size_t i = 0; i < kHeldInputDisplays + 2; ++i) {
        records = with_record(std::move(records), {":" + std::to_string(i), {}, {0}});
    }
    ASSERT_EQ(records.size(), kHeldInputDisplays);
    EXPECT_EQ(records.front().display, ":2");
    records = with_record(std::move(records), {":5", {{30, false}}, {}});
    EXPECT_EQ(records.back(), (HeldInputRecord{":5", {{30, false}}, {}}));
    EXPECT_EQ(records.size(), kHeldInputDisplays);
    records = with_record(std::move(records), {":5", {}, {}});
    EXPECT_EQ(records.size(), kHeldInputDisplays - 1) << "let go of everything: no record";
}

}  // namespace
}  // namespace quorvane::broker
