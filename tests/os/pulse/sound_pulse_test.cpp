/*
 * Runs the PulseAudio sound layer against a test server: it lists endpoints, plays a tone while
 * recording it, and checks the errors when the server or a device is absent. Tests that need a
 * server begin with `QV_NEED_PULSE`, then call `open_pulse_sound` and open render and capture
 * streams from the endpoints it lists. The streams are polled, so the longer tests loop with short
 * sleeps until they have their data or the deadline passes.
 */
#include "os/pulse/sound_pulse.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "os/opus/opus_codec.h"
#include "os/pulse/pulse_error_text.h"
#include "support/pulseaudio.h"
#include "support/scoped_env.h"
#include "support/tone.h"

namespace quorvane::os {
namespace {

using namespace std::chrono_literals;

// An upper bound for the polling loops, not a delay: each loop leaves as soon as it has what it
// waits for.
constexpr auto kPatience = 120s;

// This has to be a macro: it declares the server in the test's own scope, where it lives until the
// test ends, and `GTEST_SKIP` must return from the test body itself.
#define QV_NEED_PULSE(server)             \
    test::PulseAudioServer server;        \
    if (!server.ok()) {                   \
        GTEST_SKIP() << server.why_not(); \
    }

TEST(SoundPulse, NoServerIsAnErrorAndNoServerIsStarted) {
    // Set before connecting, because libpulse takes the server's address from this variable.
    test::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/quorvane/native");
    auto devices = open_pulse_sound();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().full(),
              "нет связи со звуковым сервером: в соединении отказано (код 6)");
}

TEST(SoundPulse, ServerErrorsAreWordedInRussianWithTheirCode) {
    EXPECT_EQ(pulse_error_text(PA_ERR_CONNECTIONTERMINATED), "соединение прервано (код 11)");
    EXPECT_EQ(pulse_error_text(PA_ERR_NOENTITY), "нет такого устройства или объекта (код 5)");
    // `PA_ERR_MAX` is the end of the known codes, so 7 past it has no wording of its own and must
    // fall back to the general text with the number.
    EXPECT_EQ(pulse_error_text(PA_ERR_MAX + 7),
              fmt::format("ошибка звукового сервера (код {})", static_cast<int>(PA_ERR_MAX) + 7));
}

TEST(SoundPulse, ListsDefaultsAndSinksInServerOrder) {
    QV_NEED_PULSE(pulse);
    // Added after the server is up, so the cable is expected second in the list while "speakers"
    // stays the default.
    ASSERT_TRUE(pulse.add_sink("cable", "Virtual CABLE Input (test)"));
    auto devices = open_pulse_sound();
    ASSERT_TRUE(devices) << devices.error().full();

    auto speakers = (*devices)->default_endpoint(SoundFlow::Render);
    ASSERT_TRUE(speakers) << speakers.error().full();
    EXPECT_EQ(speakers->name, "speakers");
    EXPECT_EQ(speakers->friendly_name, "Speakers");
    EXPECT_EQ(speakers->monitor, "speakers.monitor");

    // With no microphone, the server's default source is the sink's monitor.
    auto microphone = (*devices)->default_endpoint(SoundFlow::Capture);
    ASSERT_TRUE(microphone) << microphone.error().full();
    EXPECT_EQ(microphone->name, "speakers.monitor");

    auto sinks = (*devices)->active_endpoints(SoundFlow::Render);
    ASSERT_TRUE(sinks);
    ASSERT_EQ(sinks->size(), 2U);
    EXPECT_EQ((*sinks)[0].name, "speakers");
    EXPECT_EQ((*sinks)[1].friendly_name, "Virtual CABLE Input (test)");
    // Monitors are not microphones.
    auto sources = (*devices)->active_endpoints(SoundFlow::Capture);
    ASSERT_TRUE(sources);
    EXPECT_TRUE(sources->empty());
}

// Plays a 1 kHz tone into the default sink while recording its monitor, then sends what was
// recorded through Opus: the tone comes back at its pitch and about its level.
TEST(SoundPulse, ToneThroughSinkMonitorAndOpusComesBack) {
    QV_NEED_PULSE(pulse);
    auto devices = open_pulse_sound();
    ASSERT_TRUE(devices) << devices.error().full();
    auto speakers = (*devices)->default_endpoint(SoundFlow::Render);
    ASSERT_TRUE(speakers);
    // The test's player keeps a generous buffer so that a busy machine does not starve it.
    auto render = (*devices)->open_render(*speakers, 300ms);
    ASSERT_TRUE(render) << render.error().full();
    // The same render endpoint is given to both streams; capturing from it records its monitor,
    // that is, what the render stream plays.
    auto capture = (*devices)->open_capture(*speakers, 30ms);
    ASSERT_TRUE(capture) << capture.error().full();

    auto buffer = (*render)->buffer_frames();
    ASSERT_TRUE(buffer);
    EXPECT_GT(*buffer, 0U);

    std::vector<float> recorded;
    size_t played = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Samples are interleaved stereo: 2 s x 48000 frames x 2 channels is 192000 floats. The check
    // after the loop is content with half of that, one second, if the deadline came first.
    while (recorded.size() < 2 * 48000 * 2 && std::chrono::steady_clock::now() < deadline) {
        auto padding = (*render)->padding_frames();
        ASSERT_TRUE(padding) << padding.error().full();
        // `min` keeps the unsigned subtraction from wrapping: with a buffer of 14400 frames and
        // 15000 queued the result is 0, not a huge number.
        const uint32_t free = *buffer - std::min(*buffer, *padding);
        if (free > 0) {
            // `played` is the position in the sine at which this piece begins, so successive
            // pieces join without a jump in phase.
            auto tone = test::stereo_sine(free, 1000.0, 0.5F, played);
            ASSERT_TRUE((*render)->write(tone));
            played += free;
        }
        // The loop's end condition counts on new samples being added behind those already in
        // `recorded`.
        auto got = (*capture)->read_available(recorded);
        ASSERT_TRUE(got) << got.error().full();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(recorded.size(), 48000U * 2) << "the monitor recorded too little";

    auto encoder = OpusAudioEncoder::create(kOpusBitrateDesktop);
    auto decoder = OpusAudioDecoder::create();
    ASSERT_TRUE(encoder && decoder);
    std::vector<float> decoded;
    std::vector<float> frame(kOpusFrameFloats);
    // Opus takes frames of fixed length, so a shorter tail is dropped. One encoder and one decoder
    // serve all frames in order, because both carry state from packet to packet.
    for (size_t at = 0; at + kOpusFrameFloats <= recorded.size(); at += kOpusFrameFloats) {
        auto packet = encoder->encode(std::span(recorded).subspan(at, kOpusFrameFloats));
        ASSERT_TRUE(packet);
        auto samples = decoder->decode(*packet, frame);
        ASSERT_TRUE(samples);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    // A loaded machine may break the tone up; what comes back is still the tone.
    const auto tone = test::measure_loud(decoded, 0.1);
    // 25 windows for 250 ms means that one window is 10 ms.
    ASSERT_GE(tone.windows, 25U) << "less than 250 ms of the tone came back";
    // The RMS level of a sine is its amplitude divided by the root of 2: 0.5 gives about 0.354, so
    // 0.254 to 0.454 passes.
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.1);
    EXPECT_NEAR(tone.frequency, 1000.0, 50.0);
}

TEST(SoundPulse, StreamsFailOnceTheirDeviceIsRemoved) {
    QV_NEED_PULSE(pulse);
    auto module = pulse.add_sink("cable", "Cable Input");
    ASSERT_TRUE(module);
    auto devices = open_pulse_sound();
    ASSERT_TRUE(devices);
    auto sinks = (*devices)->active_endpoints(SoundFlow::Render);
    ASSERT_TRUE(sinks);
    auto cable = std::find_if(sinks->begin(), sinks->end(),
                              [](const SoundEndpoint& e) { return e.name == "cable"; });
    // `cable` points into `sinks`, which must stay unchanged to the end, where the endpoint is
    // used once more after its device has gone.
    ASSERT_NE(cable, sinks->end());
    auto render = (*devices)->open_render(*cable, 30ms);
    ASSERT_TRUE(render) << render.error().full();
    auto capture = (*devices)->open_capture(*cable, 30ms);
    ASSERT_TRUE(capture) << capture.error().full();

    ASSERT_TRUE(pulse.unload(*module));
    std::optional<Error> render_error;
    std::optional<Error> capture_error;
    std::vector<float> pending;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Each stream learns of the removal in its own time, so both are polled until each has failed.
    // A stream that failed first is asked again and its error replaced, so the wording must also
    // hold for later calls.
    while ((!render_error || !capture_error) && std::chrono::steady_clock::now() < deadline) {
        if (auto padding = (*render)->padding_frames(); !padding) {
            render_error = padding.error();
        }
        if (auto got = (*capture)->read_available(pending); !got) {
            capture_error = got.error();
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(render_error && capture_error);
    EXPECT_TRUE(render_error->full().starts_with("звуковое устройство отключено"))
        << render_error->full();
    EXPECT_TRUE(capture_error->full().starts_with("звуковое устройство отключено"))
        << capture_error->full();
    // A device that is gone cannot be opened again.
    EXPECT_FALSE((*devices)->open_render(*cable, 30ms));
}

}  // namespace
}  // namespace quorvane::os
