// The "capture" thread against real X servers (Xvfb, Xorg with two monitors)
// and the real encoder, read the way a host session reads it.
#include "desktop/capture/capture_thread.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "os/video_h264_nal.h"
#include "os/x11/display_x11.h"
#include "support/ffmpeg/h264_stream.h"
#include "support/manual_clock.h"
#include "support/os/display_fake.h"
#include "support/temp_dir.h"
#include "support/x11/x11_painter.h"
#include "support/xorg_dummy.h"
#include "support/xvfb.h"

namespace quorvane::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::proto::Quality;

// Long enough for any encode on a loaded machine: a bound on waiting, not a
// measured time.
constexpr auto kPatience = 120s;

bool is_idr(const EncodedFrame& frame) {
    auto types = os::nal_types(frame.data);
    return std::find(types.begin(), types.end(), os::kNalIdrSlice) != types.end();
}

// A session's side of one capture thread.
class CaptureRun {
  public:
    explicit CaptureRun(os::DisplayServer& displays, CaptureConfig config = {{}, 30},
                        std::function<void(CaptureEnvironment&)> adjust = {}) {
        auto [frame_sender, frame_receiver] = make_channel<EncodedFrame>(kFrameChannelCapacity);
        auto [start_sender, start_receiver] = make_oneshot<Result<CaptureStarted>>();
        frames = std::move(frame_receiver);
        start_ = std::move(start_receiver);
        CaptureEnvironment environment;
        environment.displays = &displays;
        environment.captures = &captures_;
        environment.codecs = encoder::libav_codecs();
        // An empty folder: no broker runs.
        environment.read_secure_frame = [folder = secure_folder.path()] {
            return os::read_secure_frame(folder);
        };
        environment.log = [this](LogLevel, std::string_view, const std::string& text) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(text);
        };
        if (adjust) {
            adjust(environment);
        }
        thread_ = start_capture_thread(control, std::move(frame_sender), std::move(start_sender),
                                       config, std::move(environment));
    }

    ~CaptureRun() {
        control->stop = true;
        frames = {};
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    Result<CaptureStarted> started() {
        auto result = start_.blocking_recv();
        if (!result) {
            return std::unexpected(std::move(result).error());
        }
        return std::move(*result);
    }

    // The next frame, as the session takes it; nullopt when none comes in `within`.
    std::optional<EncodedFrame> next_frame(Clock::duration within = kPatience) {
        const auto deadline = Clock::now() + within;
        for (;;) {
            auto item = frames.try_recv();
            if (!item) {
                return std::nullopt;  // the thread ended
            }
            if (*item) {
                control->frame_sent((*item)->seq, now_micros());
                return std::move(**item);
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    bool logged(const std::string& line) {
        std::lock_guard lock(log_mutex_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    bool wait_logged(const std::string& line) {
        const auto deadline = Clock::now() + kPatience;
        while (!logged(line)) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string log_text() {
        std::lock_guard lock(log_mutex_);
        std::string out;
        for (const auto& line : log_) {
            out += line + "\n";
        }
        return out;
    }

    void join() { thread_.join(); }

    std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
    FrameReceiver frames;
    test::TempDir secure_folder;

  private:
    SharedCaptures captures_;
    StartReceiver start_;
    std::thread thread_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// Asks for a monitor switch and waits for the answer.
Status switch_to(CaptureControl& control, uint32_t monitor) {
    auto [reply, answer] = make_oneshot<Status>();
    control.request_switch({monitor, std::move(reply)});
    auto result = answer.blocking_recv();
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    return *result;
}

struct XvfbCapture : ::testing::Test {
    test::Xvfb xvfb{640, 480};
    std::unique_ptr<os::X11DisplayServer> server;
    std::unique_ptr<test::X11Painter> painter;

    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        server = std::make_unique<os::X11DisplayServer>(xvfb.display());
        painter = std::make_unique<test::X11Painter>(xvfb.display());
        painter->fill(0, 0, 640, 480, 0x336699);
    }
};

// Takes the refreshes of a still screen until none comes for 600 ms: each is an ordinary frame
// of the held picture, stamped when it was decided, after the frame before. Returns how many
// came.
int drain_refreshes(CaptureRun& run, uint64_t& seq, uint64_t& capture_us) {
    int count = 0;
    for (;;) {
        auto refresh = run.next_frame(600ms);
        if (!refresh) {
            return count;
        }
        EXPECT_EQ(refresh->seq, ++seq);
        EXPECT_FALSE(refresh->keyframe);
        EXPECT_FALSE(is_idr(*refresh));
        EXPECT_GT(refresh->capture_us, capture_us);
        capture_us = refresh->capture_us;
        run.control->frame_acked(refresh->seq);
        ++count;
    }
}

// The next frame `width` wide, after the refreshes of the still screen at the size before.
std::optional<EncodedFrame> next_of_size(CaptureRun& run, uint32_t width) {
    for (;;) {
        auto frame = run.next_frame();
        if (!frame || frame->width == width) {
            return frame;
        }
        EXPECT_FALSE(frame->keyframe);
        run.control->frame_acked(frame->seq);
    }
}

TEST_F(XvfbCapture, StaticScreenSettlesAfterAFewRefreshesAndARequestedKeyframeReencodesIt) {
    CaptureRun run(*server);
    auto started = run.started();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_FALSE(started->encoder_name.empty());
    EXPECT_EQ(started->width, 640u);
    EXPECT_EQ(started->height, 480u);
    EXPECT_EQ(run.control->current_geometry(), (CaptureGeometry{{0, 0, 640, 480}, 1}));
    EXPECT_GT(run.control->target_bitrate.load(), 0u);

    auto first = run.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_TRUE(first->keyframe);
    EXPECT_TRUE(is_idr(*first));
    EXPECT_EQ(first->monitor, 1u);
    EXPECT_EQ(first->width, 640u);
    EXPECT_EQ(first->height, 480u);
    EXPECT_EQ(first->size, first->data.size());
    run.control->frame_acked(1);

    // Nothing changes on screen: a flat picture the keyframe already holds whole, at a fine
    // quantiser, needs a refresh or two at most, then nothing is sent.
    uint64_t seq = 1;
    uint64_t capture_us = first->capture_us;
    EXPECT_LE(drain_refreshes(run, seq, capture_us), 2);

    // A keyframe request re-encodes the held picture, stamped when decided.
    const uint64_t asked = now_micros();
    run.control->keyframe = true;
    auto key = run.next_frame();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->seq, ++seq);
    EXPECT_TRUE(key->keyframe);
    EXPECT_TRUE(is_idr(*key));
    EXPECT_GE(key->capture_us, asked);
    EXPECT_FALSE(run.control->keyframe.load());
    run.control->frame_acked(key->seq);
    capture_us = key->capture_us;
    EXPECT_LE(drain_refreshes(run, seq, capture_us), 2);

    // A change on screen is an ordinary frame.
    painter->fill(0, 0, 100, 100, 0xffffff);
    auto changed = run.next_frame();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->seq, seq + 1);
    EXPECT_FALSE(changed->keyframe);
    EXPECT_FALSE(is_idr(*changed));
}

// The picture is coded with the tools of High profile: CABAC entropy coding, which a
// Baseline stream cannot use.
TEST_F(XvfbCapture, TheFirstKeyframeSaysHighProfileAndCabac) {
    CaptureRun run(*server);
    ASSERT_TRUE(run.started());
    auto first = run.next_frame();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->keyframe);
    const auto profile = test::read_h264_profile(first->data);
    EXPECT_EQ(profile.profile_idc, std::optional<uint8_t>(100));
    EXPECT_EQ(profile.cabac, std::optional<bool>(true));
}

TEST_F(XvfbCapture, ANewQualityChangesTheSizeAtTheNextFrame) {
    CaptureRun run(*server);
    ASSERT_TRUE(run.started());
    auto first = run.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 640u);
    // Acknowledged without the controller, so the bitrate stays where it started.
    run.control->acked_seq = first->seq;

    run.control->set_quality(Quality{Quality::MaxHeight{240}});
    auto smaller = next_of_size(run, 320);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->width, 320u);
    EXPECT_EQ(smaller->height, 240u);
    EXPECT_TRUE(smaller->keyframe);
    EXPECT_TRUE(run.logged("видео 640x480 → 320x240 (1.5 Мбит/с)")) << run.log_text();
    // The ceiling now follows the encode size: 320 × 240 × 30 × 0.1 is below
    // the 3 Mbit/s floor of the default.
    {
        std::lock_guard lock(run.control->bitrate_mutex);
        ASSERT_TRUE(run.control->bitrate);
        EXPECT_EQ(run.control->bitrate->max_bitrate(), 3000000u);
    }
    run.control->acked_seq = smaller->seq;

    run.control->set_quality(Quality{Quality::Original{}});
    auto original = next_of_size(run, 640);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->width, 640u);
    EXPECT_EQ(original->height, 480u);
    EXPECT_TRUE(original->keyframe);
}

// The session reads nothing: the channel fills up to 8 and the thread waits in
// its send; taking one frame lets exactly one more in; dropping the receiver
// wakes the thread, which ends without being told to stop.
TEST_F(XvfbCapture, AFullChannelHoldsTheThreadUntilTheSessionDropsIt) {
    CaptureRun run(*server);
    // A long round trip lifts the in-flight limit out of the way.
    run.control->rtt_us = 60000000;
    ASSERT_TRUE(run.started());

    std::atomic<bool> painting{true};
    std::thread painter_thread([&] {
        test::X11Painter busy(xvfb.display());
        for (uint32_t i = 0; painting; ++i) {
            busy.fill(0, 0, 640, 480, (i % 2) != 0 ? 0xff0000 : 0x00ff00);
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto deadline = Clock::now() + kPatience;
    while (run.frames.size() < kFrameChannelCapacity && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(run.frames.size(), kFrameChannelCapacity);
    std::this_thread::sleep_for(300ms);  // the screen keeps changing meanwhile
    EXPECT_EQ(run.frames.size(), kFrameChannelCapacity);

    auto taken = run.next_frame(0ms);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->seq, 1u);
    while (run.frames.size() < kFrameChannelCapacity && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(run.frames.size(), kFrameChannelCapacity);

    run.frames = {};
    run.join();  // returns only because the thread woke and ended
    EXPECT_FALSE(run.control->stop.load());
    painting = false;
    painter_thread.join();
}

TEST(CaptureThread, SeqGrowsAcrossSwitchesAndAVanishedMonitorRestartsOnTheFirst) {
    test::XorgDummy xorg(3840, 1080);
    if (!xorg.ok()) {
        GTEST_SKIP() << xorg.problem();
    }
    ASSERT_TRUE(xorg.add_monitor("SIDE", 1920, 1080, 1920, 0));
    test::X11Painter painter(xorg.display());
    painter.fill(0, 0, 3840, 1080, 0x204060);
    os::X11DisplayServer server(xorg.display());

    CaptureRun run(server);
    auto started = run.started();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->width, 1920u);
    uint64_t seq = 0;
    // The frames up to the first of `monitor`: refreshes of the still screen of the monitor
    // before may come first; seq counts them all.
    auto take = [&](uint32_t monitor) {
        for (;;) {
            auto frame = run.next_frame();
            if (!frame) {
                return std::optional<EncodedFrame>();
            }
            EXPECT_EQ(frame->seq, ++seq);
            run.control->frame_acked(frame->seq);
            if (frame->monitor == monitor) {
                return frame;
            }
        }
    };
    ASSERT_TRUE(take(1)) << run.log_text();

    // A switch is answered once the new monitor's encoder exists; its first
    // frame is a keyframe and seq goes on.
    ASSERT_TRUE(switch_to(*run.control, 2));
    EXPECT_EQ(run.control->current_geometry(), (CaptureGeometry{{1920, 0, 3840, 1080}, 2}));
    auto first_of_two = take(2);
    ASSERT_TRUE(first_of_two) << run.log_text();
    EXPECT_TRUE(first_of_two->keyframe);

    // A monitor that does not exist is refused; capture stays where it was.
    auto refused = switch_to(*run.control, 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Монитор отключён или недоступен");
    ASSERT_TRUE(take(2)) << run.log_text();

    // The captured monitor goes away: capture restarts on the first monitor.
    ASSERT_EQ(test::run_with_display(xorg.display(), {"xrandr", "--delmonitor", "SIDE"}), 0);
    ASSERT_TRUE(run.wait_logged("захват перезапускается: Монитор отключён или недоступен"))
        << run.log_text();
    EXPECT_TRUE(run.logged("захват перезапускается: экран сменился")) << run.log_text();
    auto frame = take(1);
    ASSERT_TRUE(frame) << run.log_text();
    EXPECT_TRUE(frame->keyframe);
    EXPECT_EQ(run.control->current_geometry(), (CaptureGeometry{{0, 0, 1920, 1080}, 1}));
}

// A codec late with its first picture: it hands nothing out for it, and its unit together
// with the next picture's; every later picture's unit comes at once. It says nothing of which
// picture a unit encodes, as a codec need not.
class LateFirstCodec : public os::VideoEncoder {
  public:
    explicit LateFirstCodec(const os::EncoderSettings& settings) {
        for (auto& slot : slots_) {
            slot.resize(settings.width, settings.height);
        }
        events_.push_back({os::EncoderEvent::Kind::NeedInput, {}, 0, {}});
    }
    const std::string& name() const override { return name_; }
    Result<os::Nv12Planes> input_slot(size_t index) override { return slots_[index].planes(); }
    Status submit(size_t, uint64_t, bool keyframe) override {
        ++submitted_;
        events_.push_back({os::EncoderEvent::Kind::NeedInput, {}, 0, {}});
        held_.push_back({{0, 0, 0, 1, keyframe ? uint8_t{0x65} : uint8_t{0x41}}, keyframe});
        if (submitted_ != 1) {
            for (auto& unit : held_) {
                events_.push_back({os::EncoderEvent::Kind::HaveOutput, std::move(unit), 0, {}});
            }
            held_.clear();
        }
        return {};
    }
    Result<std::optional<os::EncoderEvent>> next_event(
        std::chrono::steady_clock::time_point deadline) override {
        if (events_.empty()) {
            std::this_thread::sleep_until(deadline);
            return std::optional<os::EncoderEvent>();
        }
        auto event = std::move(events_.front());
        events_.pop_front();
        return std::optional<os::EncoderEvent>(std::move(event));
    }
    Status set_bitrate(uint32_t) override { return {}; }
    Status set_next_picture_bitrate(uint32_t) override { return {}; }
    std::vector<uint8_t> sequence_header() override { return {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}; }

  private:
    std::string name_ = "late";
    os::Nv12Image slots_[os::kEncoderInputSlots];
    std::deque<os::EncoderEvent> events_;
    std::vector<os::EncodedUnit> held_;
    int submitted_ = 0;
};

// Each frame carries the capture time of the picture its unit encodes: the first picture's
// unit, handed out late with the second's, is not stamped with the second's time.
TEST(CaptureThread, AUnitHandedOutLateCarriesItsOwnPicturesCaptureTime) {
    os::FakeDisplayServer server;
    const std::string name = "\\\\.\\DISPLAY1";
    server.set_displays({{name, {0, 0, 64, 48}}});
    const uint64_t shown = now_micros();
    server.set_present_us(shown);
    server.fill(name, 10, 20, 30);
    CaptureRun run(server, {{}, 30}, [](CaptureEnvironment& environment) {
        environment.codecs = {
            [] { return std::vector<std::string>{"late"}; },
            [](const std::string&,
               const os::EncoderSettings& settings) -> Result<std::unique_ptr<os::VideoEncoder>> {
                return std::make_unique<LateFirstCodec>(settings);
            }};
    });
    ASSERT_TRUE(run.started());
    std::this_thread::sleep_for(20ms);
    const uint64_t changed = now_micros();
    server.set_present_us(changed);
    server.fill(name, 200, 20, 30);

    // The still screen's refreshes may come between the two pictures; each is stamped after
    // the frame before it.
    auto first = run.next_frame();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keyframe);
    EXPECT_EQ(first->capture_us, shown);
    run.control->frame_acked(first->seq);
    uint64_t last = first->capture_us;
    for (;;) {
        auto frame = run.next_frame();
        ASSERT_TRUE(frame) << "the changed picture never came";
        run.control->frame_acked(frame->seq);
        EXPECT_GT(frame->capture_us, last);
        last = frame->capture_us;
        if (frame->capture_us >= changed) {
            EXPECT_EQ(frame->capture_us, changed);
            break;
        }
    }
}

TEST(CaptureThread, AFailureBeforeTheFirstStartIsTheStartResult) {
    os::FakeDisplayServer server;
    server.set_displays({});
    CaptureRun run(server);
    auto started = run.started();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().full(), "Монитор отключён или недоступен");
    run.join();
    EXPECT_FALSE(run.next_frame(0ms));  // the channel closed with the thread
}

// A display server that refuses for a moment (busy with many clients starting at once) does
// not fail the session; one that keeps refusing does, with its own words.
TEST(CaptureThread, AMomentaryRefusalOfTheDisplayServerIsTriedAgainBeforeTheStartFails) {
    os::FakeDisplayServer server;
    const std::string monitor = "\\\\.\\DISPLAY1";
    server.set_displays({{monitor, {0, 0, 640, 480}}});
    server.fill(monitor, 10, 20, 30);
    server.fail_listing(Error("нет связи с X-сервером «:9»"), 2);
    CaptureRun run(server);
    auto started = run.started();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_TRUE(run.logged("захват перезапускается: нет связи с X-сервером «:9»"))
        << run.log_text();
    EXPECT_TRUE(run.next_frame());

    os::FakeDisplayServer refusing;
    refusing.fail_listing(Error("нет связи с X-сервером «:9»"));
    CaptureRun refused(refusing);
    auto failed = refused.started();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "нет связи с X-сервером «:9»");
}

// Writes the broker's file in one step (a new file renamed over the old), as a
// root-owned 0640 file with one plain colour.
void show_secure_picture(const std::filesystem::path& folder, uint64_t seq, uint32_t width,
                         uint32_t height) {
    namespace layout = quorvane::proto::secure_screen;
    const uint32_t stride = width * 4 + 8;
    std::vector<uint8_t> bytes(layout::kHeaderSize + size_t{stride} * height, 0x80);
    quorvane::proto::write_secure_screen_header(
        {seq, width, height, stride, 1},
        std::span<uint8_t, layout::kHeaderSize>(bytes.data(), layout::kHeaderSize));
    const auto temporary = folder / "next";
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    ASSERT_EQ(::chmod(temporary.c_str(), 0640), 0);
    std::filesystem::rename(temporary, folder / os::kSecureScreenFileName);
}

// Without a broker, a greeter or lock screen in front that this process cannot read makes
// the capture ask for the input service; a screen it may read asks nothing.
TEST(CaptureThread, AnUnreadableSecureScreenWithoutABrokerAsksForThePermission) {
    EXPECT_TRUE(process_capture_environment().secure_desktop_refused);
    for (const bool refused : {true, false}) {
        os::FakeDisplayServer server;
        server.set_displays({});
        std::atomic<int> requests{0};
        CaptureRun run(server, {{}, 30}, [&](CaptureEnvironment& environment) {
            environment.service_installed = [] { return false; };
            environment.secure_desktop_refused = [refused] { return refused; };
            environment.request_input_permission = [&] { ++requests; };
        });
        EXPECT_FALSE(run.started());
        EXPECT_EQ(requests.load() > 0, refused);
    }
}

TEST(CaptureThread, TheSecureDesktopIsStreamedWhenNoMonitorCanBeCaptured) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the secure frame file must belong to root";
    }
    os::FakeDisplayServer server;
    server.set_displays({});
    test::TempDir broker;
    show_secure_picture(broker.path(), 2, 64, 48);
    CaptureRun run(server, {{}, 30}, [&](CaptureEnvironment& environment) {
        environment.service_installed = [] { return true; };
        environment.read_secure_frame = [folder = broker.path()] {
            return os::read_secure_frame(folder);
        };
    });
    auto started = run.started();
    ASSERT_TRUE(started) << started.error().full();
    EXPECT_EQ(started->width, 64u);
    EXPECT_EQ(started->height, 48u);
    EXPECT_TRUE(run.logged("экран входа или блокировки, 64x48")) << run.log_text();

    auto first = run.next_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 1u);
    EXPECT_EQ(first->monitor, kSecureDesktopMonitor);
    EXPECT_TRUE(first->keyframe);
    EXPECT_EQ(first->width, 64u);
    EXPECT_EQ(run.control->current_geometry(),
              (CaptureGeometry{{0, 0, 64, 48}, kSecureDesktopMonitor}));

    auto refused = switch_to(*run.control, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Переключение доступно после входа в систему");

    // A new size is a new encoder and a keyframe; an odd size is encoded at
    // the even size below it.
    show_secure_picture(broker.path(), 4, 81, 61);
    auto resized = run.next_frame();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->seq, 2u);
    EXPECT_TRUE(resized->keyframe);
    EXPECT_EQ(resized->width, 80u);
    EXPECT_EQ(resized->height, 60u);
    EXPECT_EQ(run.control->current_geometry(),
              (CaptureGeometry{{0, 0, 81, 61}, kSecureDesktopMonitor}));

    // The secure desktop goes away; with no monitor to go back to, capture
    // keeps restarting and switches stay refused.
    std::filesystem::remove(broker.path() / os::kSecureScreenFileName);
    ASSERT_TRUE(run.wait_logged("экран запроса закрыт")) << run.log_text();
    ASSERT_TRUE(run.wait_logged("захват перезапускается: Монитор отключён или недоступен"))
        << run.log_text();
    EXPECT_EQ(run.control->current_geometry().monitor, kSecureDesktopMonitor);
}

TEST(CaptureControl, ARequestedHeightIsClampedAndAsksForAKeyframe) {
    CaptureControl control;
    EXPECT_EQ(control.current_quality(), Quality{Quality::Auto{}});
    control.set_quality(Quality{Quality::MaxHeight{1}});
    EXPECT_EQ(control.current_quality(), Quality{Quality::MaxHeight{240}});
    EXPECT_TRUE(control.keyframe.load());
    control.set_quality(Quality{Quality::MaxHeight{100000}});
    EXPECT_EQ(control.current_quality(), Quality{Quality::MaxHeight{4320}});
}

TEST(CaptureControl, ANewerSwitchRequestDropsTheOlderReply) {
    CaptureControl control;
    auto [older, older_answer] = make_oneshot<Status>();
    auto [newer, newer_answer] = make_oneshot<Status>();
    control.request_switch({2, std::move(older)});
    control.request_switch({3, std::move(newer)});
    auto dropped = older_answer.blocking_recv();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().is(ErrorKind::Closed));
    std::lock_guard lock(control.pending_switch_mutex);
    ASSERT_TRUE(control.pending_switch);
    EXPECT_EQ(control.pending_switch->monitor, 3u);
}

TEST(CaptureControl, AcknowledgementsFeedTheBitrateController) {
    CaptureControl control;
    control.frame_acked(5);
    control.frame_acked(3);
    EXPECT_EQ(control.acked_seq.load(), 5u);
    EXPECT_EQ(control.target_bitrate.load(), 0u);  // no controller yet

    test::ManualClock clock;
    control.bitrate.emplace(10000000, 20000000, clock.now_micros(), clock);
    control.frame_sent(6, clock.now_micros());
    clock.advance(10ms);
    control.frame_acked(6);  // the base delay: 10 ms
    control.frame_sent(7, clock.now_micros());
    clock.advance(300ms);
    control.frame_acked(7);  // 300 ms: the queue grows, the bitrate is cut
    EXPECT_EQ(control.acked_seq.load(), 7u);
    EXPECT_EQ(control.target_bitrate.load(), 7000000u);
}

}  // namespace
}  // namespace quorvane::capture
