/*
 * Pins how frames, a monitor list, a state and a close gather between two drains and come out
 * together in one record. A drain hands over what is queued and leaves the queue empty, but the
 * close is repeated in later records. The tests push first, then drain and compare, all on one
 * thread, so they cover the order of calls and the queue limits, not races. The wake event is also
 * tested alone, with and without a callback attached.
 */
#include <gtest/gtest.h>

#include "desktop/viewer/viewer_shared.h"

namespace quorvane::viewer {
namespace {

// The header's size and the data length agree, so the byte-limit cases hold whichever of the two
// the queue counts.
ReceivedFrame frame(uint64_t seq, size_t size = 10, bool keyframe = false) {
    ReceivedFrame out;
    out.header.seq = seq;
    out.header.keyframe = keyframe;
    out.header.size = static_cast<uint32_t>(size);
    out.data.assign(size, 0);
    return out;
}

std::vector<uint64_t> seqs(const std::vector<ReceivedFrame>& frames) {
    std::vector<uint64_t> out;
    for (const auto& f : frames) {
        out.push_back(f.header.seq);
    }
    return out;
}

TEST(ViewerShared, DrainTakesEverythingOnceAndKeepsTheFirstClose) {
    ViewerWindowShared shared;
    shared.push_frame(frame(1));
    shared.set_monitors({{1, 1920, 1080}, {2, 1280, 1024}});
    shared.push_frame(frame(2));
    shared.close("первая причина");
    shared.close("вторая причина");
    // However many of the five calls above set the event, one take() clears it.
    EXPECT_TRUE(shared.event().take());
    EXPECT_FALSE(shared.event().take());

    DrainedRecord first = shared.drain();
    EXPECT_EQ(seqs(first.frames), (std::vector<uint64_t>{1, 2}));
    ASSERT_TRUE(first.monitors);
    EXPECT_EQ(first.monitors->size(), 2u);
    EXPECT_FALSE(first.state);
    EXPECT_EQ(first.close, (CloseState{true, "первая причина"}));

    DrainedRecord second = shared.drain();
    EXPECT_TRUE(second.frames.empty());
    EXPECT_FALSE(second.monitors);
    EXPECT_EQ(second.close, first.close);  // the close stays for every later tick
}

TEST(ViewerShared, NewStateDropsQueuedFramesAndEmptiesTheMonitorList) {
    ViewerWindowShared shared({2, 1 << 20});
    shared.push_frame(frame(1));
    shared.set_monitors({{1, 1920, 1080}, {2, 1280, 1024}});
    shared.push_frame(frame(2));
    shared.push_frame(frame(3));  // overflows: frame 1 is dropped
    shared.set_state({ViewerState::Status{"Переподключение… попытка 1"}}, false);
    shared.set_state({ViewerState::Session{"Quorvane — b", 1280, 720}}, true);  // replaces it
    // Pushed after the new state, so it belongs to the new connection and must survive the
    // clearing.
    shared.push_frame(frame(10, 10, true));

    DrainedRecord drained = shared.drain();
    EXPECT_EQ(seqs(drained.frames), (std::vector<uint64_t>{10}));
    // What the old connection's queue dropped is neither acknowledged nor waited for.
    EXPECT_TRUE(drained.dropped_seqs.empty());
    EXPECT_FALSE(drained.frames_dropped);
    ASSERT_TRUE(drained.state);
    EXPECT_EQ(*drained.state, (ViewerState{ViewerState::Session{"Quorvane — b", 1280, 720}}));
    // The flag given with the last state counts: true here, although the replaced state came with
    // false.
    EXPECT_TRUE(drained.characters);
    ASSERT_TRUE(drained.monitors);
    // A present but empty list tells the window to clear its monitors; an absent one means nothing
    // new.
    EXPECT_TRUE(drained.monitors->empty());
    EXPECT_FALSE(drained.close.closed);
}

TEST(ViewerShared, FullQueueDropsTheOldestFramesByCountAndByBytes) {
    ViewerWindowShared by_count({3, 1 << 20});
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        by_count.push_frame(frame(seq));
    }
    DrainedRecord drained = by_count.drain();
    EXPECT_EQ(seqs(drained.frames), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(drained.dropped_seqs, (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(drained.frames_dropped);
    // The drop flag covers one drain only.
    EXPECT_FALSE(by_count.drain().frames_dropped);

    // Here bytes decide: 100 + 100 fits in 250, the third frame makes 300, and dropping frame 1
    // brings it back to 200.
    ViewerWindowShared by_bytes({100, 250});
    by_bytes.push_frame(frame(1, 100));
    by_bytes.push_frame(frame(2, 100));
    by_bytes.push_frame(frame(3, 100));
    drained = by_bytes.drain();
    EXPECT_EQ(seqs(drained.frames), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(drained.dropped_seqs, (std::vector<uint64_t>{1}));

    // A single frame above the byte limit is still shown.
    by_bytes.push_frame(frame(4, 1000));
    drained = by_bytes.drain();
    EXPECT_EQ(seqs(drained.frames), (std::vector<uint64_t>{4}));
    EXPECT_FALSE(drained.frames_dropped);
}

TEST(ViewerShared, WakeEventNotifiesOnceAttachedAndKeepsEarlierSets) {
    WakeEvent event;
    event.set();
    int notified = 0;
    event.attach([&] { ++notified; });
    EXPECT_TRUE(event.take());
    event.set();
    // The early set, the attach and the later set together give a single call.
    EXPECT_EQ(notified, 1);
    event.detach();
    event.set();
    EXPECT_EQ(notified, 1);
    // Neither set since the last take() has been taken, so this one covers both, including the one
    // made after detach().
    EXPECT_TRUE(event.take());
}

}  // namespace
}  // namespace quorvane::viewer
