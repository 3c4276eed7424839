/*
 * Feeds encoded frames to a viewer window and checks what it decodes, acknowledges, shows and
 * offers as thumbnails. Frames wait in the shared queue until a frame tick takes them, so a test
 * can build a burst, an overflow or a change of connection before the window reacts. The
 * acknowledgements carry the sequence numbers, which shows the fate of each frame, while the fake
 * window counts the pictures that reached it.
 */
#include "desktop/viewer/viewer_fixture.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

std::string ack(uint64_t seq) {
    // Doubled braces print as single ones, so ack(10) gives "FrameAck { seq: 10 }", the form
    // sent() returns.
    return fmt::format("FrameAck {{ seq: {} }}", seq);
}

class ViewerFrames : public ViewerFixture {};

TEST_F(ViewerFrames, BurstIsDecodedAcknowledgedOneByOneAndPresentedOnce) {
    open();
    clock.advance(1s);
    viewer->run_timers();
    EXPECT_EQ(fake->titles.back(), "Quorvane — host напрямую — 1920×1080 · экран не меняется");

    for (size_t i = 0; i < 4; ++i) {
        shared->push_frame(small_frame(i, 10 + i));
    }
    EXPECT_FALSE(viewer->on_frame_tick().closed);
    EXPECT_EQ(sent(), (Texts{ack(10), ack(11), ack(12), ack(13)}));
    EXPECT_EQ(fake->pictures_set, 1u);
    ASSERT_EQ(fake->presented.size(), 1u);
    // The 64×64 picture is square like the 1000×1000 client area, so it fills it without bars.
    EXPECT_EQ(fake->presented[0], (os::WindowRect{0, 0, 1000, 1000}));

    clock.advance(1s);
    viewer->run_timers();
    const std::string& title = fake->titles.back();
    // The rate counts pictures shown, not frames decoded: four frames went through one tick and
    // gave one picture in this second. The bit rate and delay figures are left out of the
    // comparison.
    EXPECT_TRUE(
        title.starts_with("Quorvane — host напрямую — экран 1920×1080, видео 64×64 · 1 к/с · "))
        << title;
    EXPECT_NE(title.find(" Мбит/с · задержка "), std::string::npos) << title;
}

TEST_F(ViewerFrames, FramesOfAnotherMonitorWaitForItsKeyframe) {
    open();
    shared->push_frame(small_frame(0, 1));
    viewer->on_frame_tick();
    sent();
    // Monitor 2 starts with inter frames: dropped, with keyframe requests 500 ms apart.
    shared->push_frame(small_frame(1, 2, 2));
    shared->push_frame(small_frame(2, 3, 2));
    viewer->on_frame_tick();
    EXPECT_EQ(sent(), (Texts{"RequestKeyframe", ack(2), ack(3)}));
    clock.advance(400ms);
    shared->push_frame(small_frame(3, 4, 2));
    viewer->on_frame_tick();
    EXPECT_EQ(sent(), (Texts{ack(4)}));
    // Makes exactly 500 ms since the first request, so the next undecodable frame may ask again;
    // at 400 ms it could not. Dropped frames are still acknowledged.
    clock.advance(100ms);
    shared->push_frame(small_frame(3, 5, 2));
    viewer->on_frame_tick();
    EXPECT_EQ(sent(), (Texts{"RequestKeyframe", ack(5)}));
    EXPECT_EQ(viewer->shown_monitor(), 0u);

    shared->push_frame(small_frame(0, 6, 2));
    viewer->on_frame_tick();
    EXPECT_EQ(sent(), (Texts{ack(6)}));
    EXPECT_EQ(viewer->shown_monitor(), 2u);
    EXPECT_EQ(fake->pictures_set, 2u);
}

TEST_F(ViewerFrames, OverflowingQueueSkipsToTheNextKeyframeAndAcknowledgesEverything) {
    // Must precede open(), which builds the shared queue from these limits. The first one allows
    // two waiting frames.
    platform.queue_limits = {2, 1 << 20};
    open();
    shared->push_frame(small_frame(0, 1));
    viewer->on_frame_tick();
    sent();
    size_t pictures = fake->pictures_set;
    for (uint64_t seq = 2; seq <= 5; ++seq) {
        // Picks units 3, 1, 2 and 3 for sequences 2 to 5, so the keyframe, unit 0, is not among
        // them and decoding cannot resume early.
        shared->push_frame(small_frame(1 + seq % 3, seq));
    }
    viewer->on_frame_tick();
    // 2 and 3 were dropped by the queue; 4 and 5 depend on them and are not decoded.
    EXPECT_EQ(sent(), (Texts{"RequestKeyframe", ack(2), ack(3), ack(4), ack(5)}));
    EXPECT_EQ(fake->pictures_set, pictures);
    shared->push_frame(small_frame(0, 6));
    viewer->on_frame_tick();
    EXPECT_EQ(sent(), (Texts{ack(6)}));
    EXPECT_EQ(fake->pictures_set, pictures + 1);
}

TEST_F(ViewerFrames, NewConnectionDropsOldFramesAndNeedsANewDecoder) {
    open();
    shared->push_frame(small_frame(0, 1));
    shared->set_state({viewer::ViewerState::Session{"Quorvane — other напрямую", 1280, 720}},
                      false);
    EXPECT_FALSE(viewer->on_frame_tick().closed);
    EXPECT_TRUE(sent().empty());  // the old connection's frame is never decoded or acknowledged
    EXPECT_EQ(fake->titles.back(), "Quorvane — other напрямую");
    EXPECT_EQ(fake->pictures_set, 0u);

    platform.create_decoder = []() -> Result<os::H264Decoder> { return fail("нет декодера"); };
    shared->set_state({viewer::ViewerState::Session{"Quorvane — third напрямую", 1280, 720}},
                      false);
    // Pushed after the state, so this frame belongs to the new connection. It still goes
    // unacknowledged, because the failed decoder closes the window first.
    shared->push_frame(small_frame(0, 1));
    viewer::CloseState close = viewer->on_frame_tick();
    EXPECT_EQ(close, (viewer::CloseState{true, "Перезапуск декодера: нет декодера"}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(ViewerFrames, ThumbnailsAreOfferedAtMostEvery5SecondsAndTheLastIsForced) {
    std::vector<viewer::ThumbnailFrame> written;
    // The loop ends when the channel closes, so `written` is read only after finish().
    platform.thumbnail_worker = [&written](std::string, Receiver<viewer::ThumbnailFrame> frames) {
        while (auto frame = frames.blocking_recv()) {
            written.push_back(std::move(*frame));
        }
    };
    auto params = full_params();
    params.thumbnail_path = "/nowhere/thumbnail.png";
    open(params);
    shared->push_frame(small_frame(0, 1));
    viewer->on_frame_tick();
    // Four seconds is inside the 5-second gap, so the second picture is written only because
    // finish() forces it.
    clock.advance(4s);
    shared->push_frame(small_frame(1, 2));
    viewer->on_frame_tick();
    viewer->finish({});
    ASSERT_EQ(written.size(), 2u);  // the first picture, then the forced last one
    const viewer::ThumbnailFrame& thumbnail = written[0];
    EXPECT_EQ(thumbnail.width, 64u);
    EXPECT_EQ(thumbnail.height, 64u);
    ASSERT_EQ(thumbnail.rgba.size(), 64u * 64 * 4);
    // Four bytes a pixel, row by row: (10, 32) starts at byte (32 * 64 + 10) * 4 = 8232. The
    // colour checks use limits because encoding is lossy, and would catch red and blue being
    // swapped.
    auto pixel = [&](uint32_t x, uint32_t y) { return &thumbnail.rgba[(y * 64 + x) * 4]; };
    EXPECT_GT(pixel(10, 32)[0], 200);  // red on the left
    EXPECT_LT(pixel(10, 32)[2], 60);
    EXPECT_GT(pixel(54, 32)[2], 200);  // blue on the right
    EXPECT_EQ(pixel(54, 32)[3], 255);
    EXPECT_EQ(sent().back(), "end");
}

}  // namespace
}  // namespace quorvane::test
