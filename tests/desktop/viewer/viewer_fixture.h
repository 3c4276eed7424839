// A viewer window on a fake native window with a hand-driven clock, and the messages it sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/viewer/fake_native_window.h"
#include "desktop/viewer/viewer_window.h"
#include "proto/debug_text.h"
#include "support/ffmpeg/h264_stream.h"
#include "support/manual_clock.h"
#include "support/proto/proto_print.h"

namespace quorvane::test {

inline viewer::ViewerWindowParams full_params() {
    viewer::ViewerWindowParams params;
    params.title = "Quorvane — host напрямую";
    params.quality = quorvane::proto::Quality::Auto{};
    params.screen_width = 1920;
    params.screen_height = 1080;
    params.quality_menu = true;
    params.secure_attention = true;
    params.restart = true;
    params.sound = true;
    return params;
}

class ViewerFixture : public ::testing::Test {
  protected:
    void open(viewer::ViewerWindowParams params = full_params()) {
        platform.clock = &clock;
        platform.create_decoder = [] { return os::create_h264_decoder(); };
        shared = std::make_shared<viewer::ViewerWindowShared>(platform.queue_limits);
        auto [sender, window_receiver] = make_unbounded_channel<viewer::WindowItem>();
        receiver = std::move(window_receiver);
        auto window = std::make_unique<FakeNativeWindow>();
        fake = window.get();
        configure(*fake);
        auto decoder = os::create_h264_decoder();
        ASSERT_TRUE(decoder) << decoder.error().full();
        viewer = std::make_unique<viewer::ViewerWindow>(std::move(params), shared,
                                                        std::move(sender), platform,
                                                        std::move(window), std::move(*decoder));
    }
    // Lets a test set up the fake before the window starts.
    virtual void configure(FakeNativeWindow&) {}

    // The messages sent since the last call, in their debug text; the end marker as "end".
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto item = receiver.try_recv()) {
            if (!item->has_value()) {
                break;
            }
            out.push_back(**item ? quorvane::proto::debug_text(***item) : std::string("end"));
        }
        return out;
    }

    // A 64×64 stream, red left and blue right: a keyframe and then inter frames.
    static const std::vector<os::EncodedUnit>& small_stream() {
        static const std::vector<os::EncodedUnit> units = [] {
            auto encoded = encode_two_colour_stream(64, 64, 4, {0, 0, 255}, {255, 0, 0});
            EXPECT_TRUE(encoded) << encoded.error().full();
            return encoded ? std::move(*encoded) : std::vector<os::EncodedUnit>{};
        }();
        return units;
    }
    // Unit `index` of the small stream as a received frame.
    static viewer::ReceivedFrame small_frame(size_t index, uint64_t seq, uint32_t monitor = 0) {
        const os::EncodedUnit& unit = small_stream().at(index);
        viewer::ReceivedFrame frame;
        frame.header.seq = seq;
        frame.header.keyframe = unit.keyframe;
        frame.header.width = 64;
        frame.header.height = 64;
        frame.header.size = static_cast<uint32_t>(unit.data.size());
        frame.header.monitor = monitor;
        frame.data = unit.data;
        return frame;
    }

    void key(uint16_t scan, bool down, bool extended = false) {
        viewer->handle_event(os::window_event::Key{{scan, extended}, 0, down, false});
    }

    ManualClock clock;
    viewer::ViewerPlatform platform;
    std::shared_ptr<viewer::ViewerWindowShared> shared;
    viewer::WindowReceiver receiver;
    FakeNativeWindow* fake = nullptr;
    std::unique_ptr<viewer::ViewerWindow> viewer;
};

}  // namespace quorvane::test
