/*
 * Runs one recording thread from device lookup to its last packet. Samples read from the device
 * collect in `pending`; whole frames are cut from its front, encoded and offered to the packet
 * channel. Errors from setup and from the loop leave through the same `Status`, which the entry
 * function reports once the stream and devices are released.
 */
#include "desktop/audio/capture_thread.h"

#include <thread>

#include "desktop/audio/endpoint.h"
#include "desktop/audio/pending_pcm.h"
#include "os/opus/opus_codec.h"

namespace quorvane::audio {
namespace {

// `host_side` is passed on as `loopback`: a host records its default render endpoint, a viewer its
// default capture endpoint.
Result<std::pair<std::unique_ptr<os::SoundDevices>, os::SoundEndpoint>> find_source(
    const AudioThreadStart& start) {
    auto devices = QV_TRY(start.environment.open_sound());
    auto endpoint = QV_TRY(open_audio_endpoint(*devices, start.host_side, false));
    return std::pair{std::move(devices), std::move(endpoint)};
}

Status run_capture(AudioThreadStart& start, PacketSender& packets) {
    auto [devices, endpoint] = QV_TRY_CTX(find_source(start), "нет устройства записи");
    auto encoder = QV_TRY(os::OpusAudioEncoder::create(
        start.host_side ? os::kOpusBitrateDesktop : os::kOpusBitrateMicrophone));
    auto stream = QV_TRY(devices->open_capture(endpoint, kDeviceBuffer));
    report_started(start, true, endpoint.friendly_name);

    const MonotonicClock& clock = *start.environment.clock;
    PendingPcm pending;
    uint64_t seq = 0;
    while (!start.stop->load()) {
        QV_TRY(stream->read_available(pending.tail()));
        pending.trim_after_stall();
        // One read may complete several frames or none: with 5000 floats pending, two frames of
        // 1920 go out and 1160 wait for the next poll.
        while (pending.floats() >= kFrameFloats) {
            auto data = QV_TRY(encoder.encode(pending.view().first(kFrameFloats)));
            pending.drop_front(kFrameFloats);
            // A packet the session has no room for is lost; its number is used up all the
            // same, so the far side sees the gap.
            ++seq;
            packets.try_send({AudioPacket{seq, std::move(data)}, clock.now()});
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return {};
}

}  // namespace

void audio_capture_main(AudioThreadStart start, PacketSender packets) {
    Status status = run_capture(start, packets);
    report_end(start, true, status);
}

}  // namespace quorvane::audio
