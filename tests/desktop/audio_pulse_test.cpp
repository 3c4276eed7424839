// The audio link on a real PulseAudio server: the host's capture thread records what the
// default sink plays, and the host's playback thread plays a viewer's microphone into the
// "cable input" sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio_test_support.h"
#include "desktop/audio/link.h"
#include "desktop/audio/session_audio.h"
#include "os/pulse/sound_pulse.h"
#include "support/pulseaudio.h"

namespace quorvane::audio {
namespace {

using namespace test;

// An upper bound for a slow machine. The loops leave as soon as they have enough sound.
constexpr auto kRealPatience = 120s;

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and the server object must
// live until the end of the test.
#define QV_NEED_PULSE(server)                \
    quorvane::test::PulseAudioServer server; \
    if (!server.ok()) {                      \
        GTEST_SKIP() << server.why_not();    \
    }

// Decodes packets in order into one stream of samples.
std::vector<float> decode_all(const std::vector<AudioPacket>& packets) {
    auto decoder = os::OpusAudioDecoder::create().value();
    std::vector<float> out;
    std::vector<float> frame(kFrameFloats);
    for (const auto& packet : packets) {
        // A packet that does not decode is left out of the stream. The result is in samples per
        // channel, so two floats are copied for each.
        if (auto samples = decoder.decode(packet.data, frame)) {
            out.insert(out.end(), frame.begin(), frame.begin() + *samples * 2);
        }
    }
    return out;
}

TEST(AudioPulse, HostCapturesWhatTheSpeakersPlay) {
    QV_NEED_PULSE(pulse);
    auto made = new_audio_link(true);
    // Only listening is requested, so no playback thread is needed and the first report must come
    // from the capture.
    apply_audio_request(*made.link->lock(), {true, false}, true, true);
    auto report = recv_within(made.reports, kRealPatience);
    ASSERT_TRUE(report);
    ASSERT_FALSE(report->failed) << report->text;
    EXPECT_EQ(report->text, "Speakers");

    // Another program plays a tone on the speakers.
    auto devices = os::open_pulse_sound();
    ASSERT_TRUE(devices) << devices.error().full();
    auto speakers = (*devices)->default_endpoint(os::SoundFlow::Render);
    ASSERT_TRUE(speakers);
    auto render = (*devices)->open_render(*speakers, 300ms);
    ASSERT_TRUE(render) << render.error().full();
    const uint32_t buffer = (*render)->buffer_frames().value();

    std::vector<AudioPacket> packets;
    size_t played = 0;
    uint64_t last_seq = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRealPatience;
    // 75 packets of 20 ms are 1.5 seconds of sound, far more than the 200 ms of tone required
    // below, since the first packets may hold silence.
    while (packets.size() < 75 && std::chrono::steady_clock::now() < deadline) {
        const uint32_t padding = (*render)->padding_frames().value();
        // The subtraction is unsigned. Without std::min, a padding above the buffer size would
        // wrap round to a huge number of free frames.
        const uint32_t free = buffer - std::min(buffer, padding);
        if (free > 0) {
            // `played` is the position in the tone, so each piece continues the sine where the
            // last one ended and no clicks disturb the measured frequency.
            ASSERT_TRUE((*render)->write(quorvane::test::stereo_sine(free, 1000.0, 0.5F, played)));
            played += free;
        }
        while (auto packet = recv_within(made.packets, 0ms)) {
            // Numbers must rise strictly but may skip. Starting from 0 also requires the first
            // number to be at least 1.
            EXPECT_GT(packet->packet.seq, last_seq);
            EXPECT_LE(packet->packet.data.size(), kMaxPacketBytes);
            last_seq = packet->packet.seq;
            packets.push_back(std::move(packet->packet));
        }
        std::this_thread::sleep_for(5ms);
    }
    const auto tone = quorvane::test::measure_loud(decode_all(packets), 0.1);
    ASSERT_GE(tone.windows, 20U) << "less than 200 ms of the tone came back";
    // The level is an RMS value: a sine with peak 0.5 has about 0.354.
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.1);
    EXPECT_NEAR(tone.frequency, 1000.0, 50.0);
}

TEST(AudioPulse, HostPlaysTheViewersMicrophoneIntoTheCable) {
    QV_NEED_PULSE(pulse);
    // The sink must exist before the request, because the playback thread looks for the cable when
    // it starts and fails at once without it.
    ASSERT_TRUE(pulse.add_sink("cable_input", "Virtual CABLE Input"));
    auto made = new_audio_link(true);
    apply_audio_request(*made.link->lock(), {false, true}, true, true);
    auto report = recv_within(made.reports, kRealPatience);
    ASSERT_TRUE(report);
    ASSERT_FALSE(report->failed) << report->text;
    EXPECT_EQ(report->text, "Virtual CABLE Input");

    // Whatever listens on the cable's other end (its monitor) hears the microphone.
    auto devices = os::open_pulse_sound();
    ASSERT_TRUE(devices);
    auto sinks = (*devices)->active_endpoints(os::SoundFlow::Render).value();
    auto cable = std::find_if(sinks.begin(), sinks.end(),
                              [](const os::SoundEndpoint& e) { return e.name == "cable_input"; });
    ASSERT_NE(cable, sinks.end());
    // Opening a capture on a playback endpoint records what is played into it, which is how the
    // test hears the cable.
    auto capture = (*devices)->open_capture(*cable, 30ms);
    ASSERT_TRUE(capture) << capture.error().full();

    // 150 packets are 3 seconds of tone, more than the 2 seconds the loop below collects.
    const auto packets = tone_packets(150, 1000.0);
    std::vector<float> heard;
    const auto deadline = std::chrono::steady_clock::now() + kRealPatience;
    size_t next = 0;
    auto last_sent = std::chrono::steady_clock::now();
    // Two seconds at 48000 frames per second with two channels are 192000 floats.
    while (heard.size() < 2 * 48000 * 2 && std::chrono::steady_clock::now() < deadline) {
        // The viewer sends one packet per 20 ms.
        if (next < packets.size() && std::chrono::steady_clock::now() - last_sent >= 20ms) {
            queue_audio_packet(*made.link->lock(), packets[next++]);
            // Adding 20 ms instead of taking the current time keeps the average rate. After a 50
            // ms delay the next passes send the overdue packets, one per pass, where a reset would
            // leave the stream behind for good.
            last_sent += 20ms;
        }
        ASSERT_TRUE((*capture)->read_available(heard));
        std::this_thread::sleep_for(2ms);
    }
    // A busy machine may leave gaps of silence; the sound that arrives is the tone.
    const auto tone = quorvane::test::measure_loud(heard, 0.1);
    ASSERT_GE(tone.windows, 20U) << "less than 200 ms of the tone reached the cable";
    EXPECT_NEAR(tone.level, 0.5 / std::sqrt(2.0), 0.1);
    EXPECT_NEAR(tone.frequency, 1000.0, 50.0);
}

}  // namespace
}  // namespace quorvane::audio
