// The host's video path on a real X display: a shared capture of the monitor,
// the encoder at a smaller picture size, and the viewer's decoder.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/capture/shared_capture.h"
#include "desktop/encoder/h264_encoder.h"
#include "os/ffmpeg/decoder_h264.h"
#include "os/x11/display_x11.h"
#include "support/x11/x11_painter.h"
#include "support/xvfb.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct Luma {
    int left;
    int right;
};

// Encodes the session's picture and decodes it; the luma of both halves. The
// encoder works on its own thread, so a loaded machine may hand the unit back
// only after a further picture: keep feeding the same picture until one decodes.
Luma round_trip(encoder::H264Encoder& encoder, os::H264Decoder& decoder,
                const capture::SessionCapture& session, uint64_t time, bool keyframe) {
    std::vector<os::DecodedFrame> frames;
    bool first_unit = true;
    for (int attempt = 0; attempt < 30 && frames.empty(); ++attempt) {
        auto units = encoder::encode_frame(encoder, session.image, time + attempt, time + attempt,
                                           keyframe && attempt == 0);
        EXPECT_TRUE(units) << units.error().full();
        if (!units) {
            break;
        }
        for (const auto& unit : *units) {
            if (first_unit) {
                EXPECT_EQ(unit.keyframe, keyframe);
                first_unit = false;
            }
            EXPECT_TRUE(decoder.feed(unit.data, time + attempt, frames));
        }
    }
    if (frames.empty()) {
        ADD_FAILURE() << "no picture decoded";
        return {-1, -1};
    }
    const auto& picture = frames.back().image;
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);
    return {picture.y()[120 * picture.y_stride + 80], picture.y()[120 * picture.y_stride + 240]};
}

TEST(CapturePipeline, DrawnScreenReachesTheViewerAndAStaticScreenSendsNothing) {
    test::Xvfb xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    test::X11Painter painter(xvfb.display());
    painter.fill(0, 0, 320, 480, 0xff0000);
    painter.fill(320, 0, 320, 480, 0x0000ff);

    os::X11DisplayServer server(xvfb.display());
    auto outputs = capture::enumerate_outputs(server);
    ASSERT_TRUE(outputs) << outputs.error().full();
    ASSERT_EQ(outputs->size(), 1u);
    capture::SharedCaptures captures;
    std::vector<std::string> log;
    capture::CaptureLog sink = [&](LogLevel, std::string_view, const std::string& text) {
        log.push_back(text);
    };
    auto session = capture::open_shared_capture(captures, server, outputs->front(), sink);
    ASSERT_TRUE(session) << session.error().full();
    // Xvfb's one output is called "screen": the log names a monitor as the desktop does.
    EXPECT_EQ(log.front(), "захват: screen 640x480 на «" + session->adapter_name + "»");

    auto first = capture::next_shared_frame(*session, steady_clock::now() + 120s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->outcome, capture::SharedFrame::NewImage);
    auto quiet = capture::next_shared_frame(*session, steady_clock::now() + 100ms);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->outcome, capture::SharedFrame::NothingNew);

    auto encoder =
        encoder::find_h264_encoder(encoder::libav_codecs(), session->adapter_name, session->width,
                                   session->height, 320, 240, 30, 1000000, sink);
    ASSERT_TRUE(encoder) << encoder.error().full();
    auto decoder = os::create_h264_decoder();
    ASSERT_TRUE(decoder);

    // Red is luma 63 and blue 32 in studio range.
    auto luma = round_trip(*encoder, *decoder, *session, first->present_us, true);
    EXPECT_NEAR(luma.left, 63, 8);
    EXPECT_NEAR(luma.right, 32, 8);

    // A change on screen is a new picture; white is luma 235.
    painter.fill(0, 0, 320, 480, 0xffffff);
    auto changed = capture::next_shared_frame(*session, steady_clock::now() + 120s);
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->outcome, capture::SharedFrame::NewImage);
    EXPECT_GT(changed->present_us, first->present_us);
    // The rate control may need a few pictures to settle on a flat area.
    for (int i = 0; i < 3; ++i) {
        luma = round_trip(*encoder, *decoder, *session, changed->present_us + 100 * i, false);
    }
    EXPECT_NEAR(luma.left, 235, 8);
    EXPECT_NEAR(luma.right, 32, 8);
}

}  // namespace
}  // namespace quorvane
