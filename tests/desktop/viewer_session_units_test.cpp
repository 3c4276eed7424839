// The viewer session's pieces without a host: the video stream reader, the pong clock, the
// reconnection plan on a hand-driven clock and the parent's report lines.
#include <gtest/gtest.h>

#include <mutex>

#include "common/runtime/runtime.h"
#include "desktop/viewer/connection.h"
#include "desktop/viewer/message_loops.h"
#include "desktop/viewer/reconnect.h"
#include "desktop/viewer/recovery_plan.h"
#include "desktop/viewer/video_reader.h"
#include "proto/frames.h"
#include "support/desktop/silent_viewer_ui.h"
#include "support/proto/memory_stream.h"

namespace quorvane::viewer {
namespace {

using namespace std::chrono_literals;
using quorvane::proto::FrameHeader;

// Keeps the frames in the order the reader pushes them, so a test can check both order and
// content.
class RecordingUi : public test::SilentViewerUi {
  public:
    void push_frame(ReceivedFrame frame) override { frames.push_back(std::move(frame)); }
    std::vector<ReceivedFrame> frames;
};

// Writes one frame as the reader expects it: a 4-byte little-endian length, the header, then the
// raw unit. The length covers the header alone; the unit's size comes from the header's own size
// field, so a test can make the two disagree.
void append_frame(std::vector<uint8_t>& out, std::span<const uint8_t> header,
                  std::span<const uint8_t> data = {}) {
    const auto size = static_cast<uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
}

struct VideoRun {
    // Reading has no success result: even a stream that stops cleanly between frames ends with an
    // error, of kind EarlyEof.
    Error ended;
    std::vector<ReceivedFrame> frames;
    bool first_fired = false;
};

// Runs the reader to its end over a fixed byte string. The call returns only once the stream has
// ended or been refused, so the frames can then be moved out of the UI.
VideoRun read_all(std::vector<uint8_t> bytes) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    test::MemoryStream stream(std::move(bytes));
    RecordingUi ui;
    FirstFrame first;
    auto [tx, rx] = make_oneshot<bool>();
    first.signal = std::move(tx);
    VideoRun run;
    run.ended = runtime.block_on(read_video_stream(stream, ui, first)).value();
    run.frames = std::move(ui.frames);
    // Both halves must hold: the flag is set and a value is waiting in the channel. The value
    // itself is not checked.
    run.first_fired = first.received && rx.try_recv().value().has_value();
    return run;
}

TEST(ViewerVideoStream, FramesGoToTheWindowInOrderAndTheStreamEndIsTheError) {
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65, 7};
    append_frame(bytes,
                 quorvane::proto::encode_frame_header(FrameHeader{1, 10, 2, true, 640, 360, 6, 0}),
                 unit);
    // A unit of size 0 is still delivered, as a frame with empty data.
    append_frame(
        bytes, quorvane::proto::encode_frame_header(FrameHeader{2, 20, 2, false, 640, 360, 0, 3}));
    // Extra bytes after the monitor are ignored.
    auto long_header =
        quorvane::proto::encode_frame_header(FrameHeader{3, 30, 2, false, 640, 360, 1, 4});
    // The byte is added before append_frame measures the header, so the length prefix covers it
    // and the 9 that follows is still read as the unit.
    long_header.push_back(0x55);
    append_frame(bytes, long_header, std::vector<uint8_t>{9});

    auto run = read_all(bytes);
    EXPECT_TRUE(run.ended.is(ErrorKind::EarlyEof)) << run.ended.full();
    // An assertion that stops the test, because the lines below index the frames.
    ASSERT_EQ(run.frames.size(), 3u);
    EXPECT_TRUE(run.first_fired);
    EXPECT_EQ(run.frames[0].data, unit);
    EXPECT_EQ(run.frames[0].header.monitor, 0u);
    EXPECT_EQ(run.frames[1].header.seq, 2u);
    EXPECT_EQ(run.frames[1].header.monitor, 3u);
    EXPECT_TRUE(run.frames[1].data.empty());
    EXPECT_EQ(run.frames[2].header.monitor, 4u);
    EXPECT_EQ(run.frames[2].data, std::vector<uint8_t>{9});
}

// The limit is inclusive: 33554432 bytes pass and 33554433 are refused.
TEST(ViewerVideoStream, AccessUnitLimitIs32MiB) {
    {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> unit(kMaxAccessUnit, 0xAB);
        append_frame(bytes,
                     quorvane::proto::encode_frame_header(
                         FrameHeader{1, 0, 0, true, 8, 8, kMaxAccessUnit, 0}),
                     unit);
        auto run = read_all(std::move(bytes));
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].data.size(), kMaxAccessUnit);
    }
    std::vector<uint8_t> bytes;
    // No unit bytes follow this header. Getting the size error and not EarlyEof shows that the
    // declared size is checked before the unit is read.
    append_frame(bytes, quorvane::proto::encode_frame_header(
                            FrameHeader{1, 0, 0, true, 8, 8, kMaxAccessUnit + 1, 0}));
    auto run = read_all(std::move(bytes));
    EXPECT_EQ(run.ended.full(), "слишком большой кадр: 33554433 байт");
    EXPECT_TRUE(run.frames.empty());
    EXPECT_FALSE(run.first_fired);
}

TEST(ViewerVideoStream, UndecodableHeadersAndShortUnitsEndTheStream) {
    // A varint carries 7 bits per byte, so a u32 needs at most 5 bytes. The third header spends 6
    // on its third field, which puts the set bit at 2^35.
    const std::vector<std::vector<uint8_t>> headers = {
        {1, 0, 0, 2, 8, 8, 0},                                   // keyframe byte above 1
        {1, 0, 0, 1, 8, 8},                                      // ends inside a field
        {1, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 8, 8, 0},  // varint too long for u32
    };
    // Each header gets its own stream and a correct length prefix, so the failure comes from
    // decoding and is Protocol, not EarlyEof.
    for (const auto& header : headers) {
        std::vector<uint8_t> bytes;
        append_frame(bytes, header);
        auto run = read_all(std::move(bytes));
        EXPECT_TRUE(run.frames.empty());
        EXPECT_TRUE(run.ended.is(ErrorKind::Protocol)) << run.ended.full();
    }
    std::vector<uint8_t> bytes;
    // The header promises 100 bytes and 50 follow; the partial unit must not reach the UI.
    append_frame(bytes,
                 quorvane::proto::encode_frame_header(FrameHeader{1, 0, 0, true, 8, 8, 100, 0}),
                 std::vector<uint8_t>(50));
    auto run = read_all(std::move(bytes));
    EXPECT_TRUE(run.ended.is(ErrorKind::EarlyEof));
    EXPECT_TRUE(run.frames.empty());

    // A header frame above 1 MiB is refused before its body is read.
    std::vector<uint8_t> huge = {0x01, 0x00, 0x10, 0x00};
    // The prefix is little-endian: 01 00 10 00 is 0x00100001, or 1048577, one byte over the limit.
    run = read_all(std::move(huge));
    EXPECT_EQ(run.ended.full(), "слишком большое сообщение: 1048577 байт");
}

TEST(ViewerPongClock, OnlyRoundTripsNearTheBestSetTheOffset) {
    // One clock serves all the calls, and each result depends on the best round trip so far, so
    // their order matters. The arguments are local send time, host time and local receive time.
    PongClock clock;
    // Round trip 1000 µs: offset = host − (t + 500).
    EXPECT_EQ(clock.apply(10'000, 50'000, 11'000), 50'000 - 10'500);
    // 1600 µs is more than 500 above the best: ignored.
    EXPECT_EQ(clock.apply(20'000, 60'000, 21'600), std::nullopt);
    // 1500 µs is within: taken, the best stays 1000.
    EXPECT_EQ(clock.apply(30'000, 70'000, 31'500), 70'000 - 30'750);
    // A clock that went backwards counts as a zero round trip.
    EXPECT_EQ(clock.apply(40'000, 80'000, 39'000), 80'000 - 40'000);
    // The zero round trip above is now the best, so the bound has dropped to 500 µs and 600 is
    // ignored.
    EXPECT_EQ(clock.apply(50'000, 90'000, 50'600), std::nullopt);
}

// The steps share one plan and build on each other. The limit is what remains of the two minutes
// since the loss that followed video, and the delay is cut to fit it: at 117 s only 3 s remain, so
// the 5 s wait becomes 3 s. At exactly 120 s one last attempt is still granted, with no time left.
TEST(ViewerRecoveryPlan, WaitsAndLimitsAfterALoss) {
    RecoveryPlan plan;
    // Time is passed in by hand, so the test never sleeps.
    const MonotonicInstant t0{std::chrono::hours(5)};
    struct Step {
        bool had_video;
        std::chrono::milliseconds at;  // since t0
        uint32_t attempt;
        std::chrono::milliseconds delay;
        std::chrono::milliseconds limit;
    };
    const std::vector<Step> steps = {
        {true, 0ms, 1, 0ms, 120'000ms},
        {false, 10'000ms, 2, 1'000ms, 110'000ms},
        {false, 20'000ms, 3, 2'000ms, 100'000ms},
        {false, 30'000ms, 4, 5'000ms, 90'000ms},
        {false, 40'000ms, 5, 5'000ms, 80'000ms},
        {false, 117'000ms, 6, 3'000ms, 3'000ms},
        {false, 120'000ms, 7, 0ms, 0ms},
        // Video again: a new two minutes from this loss, attempt 1.
        {true, 500'000ms, 1, 0ms, 120'000ms},
    };
    for (const auto& step : steps) {
        auto next = plan.after_loss(step.had_video, t0 + step.at);
        ASSERT_TRUE(next) << step.at.count();
        EXPECT_EQ(next->attempt, step.attempt) << step.at.count();
        EXPECT_EQ(next->delay, step.delay) << step.at.count();
        EXPECT_EQ(next->time_limit, step.limit) << step.at.count();
    }
    // Any fraction above two minutes after the loss gives up.
    EXPECT_FALSE(plan.after_loss(false, t0 + 620'000ms + 1ns));

    // The last window ran from 500 s to 620 s. After restart a loss opens a new one at attempt 1,
    // even without video before it.
    plan.restart();
    auto fresh = plan.after_loss(false, t0 + 900'000ms);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->attempt, 1u);
    EXPECT_EQ(fresh->delay, 0ms);
}

// Each break character becomes its own blank, so \r\n leaves two. A report must stay on one line,
// since a newline ends it.
TEST(ViewerReportLines, LineBreaksBecomeBlanks) {
    EXPECT_EQ(flatten_line_breaks("a\r\nb\nc"), "a  b c");
    // The context is put before the original message, joined by a colon, and the break inside the
    // message is flattened too.
    const Error error =
        Error("первая\nстрока").context("Не удалось восстановить сеанс за 2 минуты");
    EXPECT_EQ(error_report_line(error),
              "error\tНе удалось восстановить сеанс за 2 минуты: первая строка\n");
}

}  // namespace
}  // namespace quorvane::viewer
