#include "desktop/audio/playback_thread.h"

#include <array>
#include <thread>

#include "common/log.h"
#include "desktop/audio/endpoint.h"
#include "desktop/audio/pending_pcm.h"
#include "os/opus/opus_codec.h"

namespace quorvane::audio {
namespace {

constexpr std::string_view kTarget = "quorvane::audio";

Result<os::SoundEndpoint> find_sink(os::SoundDevices& devices, bool host_side) {
    if (host_side) {
        return open_audio_endpoint(devices, false, true);
    }
    return devices.default_endpoint(os::SoundFlow::Render);
}

}  // namespace

void take_packets(PlaybackReceiver& queue, const MonotonicClock& clock,
                  os::OpusAudioDecoder& decoder, PendingPcm& pending) {
    std::array<float, os::kOpusFrameFloats> decoded{};
    for (;;) {
        // A closed queue counts as empty.
        auto next = queue.try_recv();
        if (!next || !*next) {
            return;
        }
        const QueuedPacket item = std::move(**next);
        const AudioPacket& packet = item.packet;
        // Packets are taken as they come, whatever their numbers: the numbers the capture
        // side or the session used up on dropped packets were dropped to keep the delay
        // short, and sound made up in their place would only bring the delay back.
        if (clock.now() - item.arrived >= kStaleAfter) {
            continue;
        }
        auto samples = decoder.decode(packet.data, decoded);
        if (!samples) {
            log_debug(kTarget, "пакет звука {} пропущен: {}", packet.seq, samples.error().full());
            continue;
        }
        pending.append_decoded(std::span(decoded).first(*samples * os::kOpusChannels));
    }
}

Status feed_device(os::SoundRender& render, PendingPcm& pending) {
    const uint32_t size = QV_TRY(render.buffer_frames());
    const uint32_t padding = QV_TRY(render.padding_frames());
    if (size == padding || padding > size) {
        return {};
    }
    const size_t free_floats = static_cast<size_t>(size - padding) * os::kSoundChannels;
    pending.pad_with_silence(free_floats);
    QV_TRY(render.write(pending.view().first(free_floats)));
    pending.drop_front(free_floats);
    return {};
}

namespace {

Status run_playback(AudioThreadStart& start, PlaybackReceiver& queue) {
    auto devices = QV_TRY(start.environment.open_sound());
    auto endpoint = QV_TRY(find_sink(*devices, start.host_side));
    auto render = QV_TRY(devices->open_render(endpoint, kDeviceBuffer));
    auto decoder = QV_TRY(os::OpusAudioDecoder::create());
    report_started(start, false, endpoint.friendly_name);

    const MonotonicClock& clock = *start.environment.clock;
    PendingPcm pending;
    while (!start.stop->load()) {
        take_packets(queue, clock, decoder, pending);
        QV_TRY(feed_device(*render, pending));
        std::this_thread::sleep_for(kPollInterval);
    }
    return {};
}

}  // namespace

void audio_playback_main(AudioThreadStart start, PlaybackReceiver queue) {
    Status status = run_playback(start, queue);
    // The device is released before the report: run_playback owns it.
    report_end(start, false, status);
}

}  // namespace quorvane::audio
