/*
 * Turns the wishes stored in a link into running threads, and the threads' reports into status
 * messages. `restart_audio` is where threads start: it stops the old ones, raises the generation
 * and launches what the flags now call for. Each thread carries the generation it was started
 * with, so a late report from a replaced one is recognised and ignored. Received packets reach
 * playback through a queue made for that thread, while captured ones leave through a channel that
 * outlives restarts.
 */
#include "desktop/audio/link.h"

#include <exception>
#include <thread>

#include "common/system_error.h"
#include "desktop/audio/capture_thread.h"
#include "desktop/audio/playback_thread.h"
#include "os/pulse/sound_pulse.h"

namespace quorvane::audio {
namespace {

// Threads are not joined: each owns what it uses and ends within one poll of its stop
// flag, so the session never waits for a device to close.
template <class Body, class... Args>
std::optional<std::string> start_thread(Body body, Args&&... args) {
    // `std::thread` stores its own copies of the arguments before `detach`, so the new thread does
    // not refer to the caller's locals. The constructor throws when the system refuses a thread.
    try {
        std::thread(body, std::forward<Args>(args)...).detach();
        return std::nullopt;
    } catch (const std::system_error& error) {
        return os_error_text(error.code());
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace

AudioEnvironment system_audio_environment() {
    return {os::pulse_sound_factory(), &system_monotonic_clock()};
}

AudioLink::AudioLink(bool host_side_, PacketSender packets, ReportSender reports,
                     AudioEnvironment environment_)
    : packet_tx(std::move(packets)),
      report_tx(std::move(reports)),
      host_side(host_side_),
      environment(std::move(environment_)) {}

AudioLink::~AudioLink() {
    if (capture_stop) {
        (*capture_stop)->store(true);
    }
    if (playback) {
        playback->second->store(true);
    }
}

NewAudioLink new_audio_link(bool host_side, AudioEnvironment environment) {
    auto [packet_tx, packet_rx] = make_channel<CapturedPacket>(kPacketQueueCapacity);
    auto [report_tx, report_rx] = make_unbounded_channel<AudioReport>();
    auto link = std::make_shared<AudioLinkCell>(std::in_place, host_side, std::move(packet_tx),
                                                std::move(report_tx), std::move(environment));
    return {std::move(link), std::move(packet_rx), std::move(report_rx)};
}

void restart_audio(AudioLink& link) {
    if (link.capture_stop) {
        (*link.capture_stop)->store(true);
        link.capture_stop.reset();
    }
    if (link.playback) {
        link.playback->second->store(true);
        // Dropping the sender closes the old playback queue.
        link.playback.reset();
    }
    // Cleared until the new threads report their start, so a status does not show a stream as
    // running before it is open.
    link.capture_running = false;
    link.playback_running = false;
    // Raised even when nothing is started below, so reports already queued by the old threads stop
    // matching.
    link.generation += 1;

    // The flags swap roles between the sides: `listen` makes a host capture and a viewer play,
    // `microphone` makes a viewer capture and a host play.
    const bool want_capture =
        link.host_side ? link.listen : (link.microphone && link.microphone_allowed);
    const bool want_playback = link.host_side ? link.microphone : link.listen;

    // A thread the system refuses to start is reported like a thread that failed at once.
    auto refused = [&](bool from_capture, const std::string& why) {
        link.report_tx.try_send({true, fmt::format("не удалось запустить поток звука: {}", why),
                                 link.generation, from_capture});
    };
    if (want_capture) {
        StopFlag stop = new_stop_flag();
        AudioThreadStart start{link.host_side, link.generation, stop, link.report_tx,
                               link.environment};
        link.capture_stop = stop;
        if (auto error = start_thread(&audio_capture_main, std::move(start), link.packet_tx)) {
            link.capture_stop.reset();
            refused(true, *error);
        }
    }
    if (want_playback) {
        StopFlag stop = new_stop_flag();
        // A fresh queue for each playback thread: packets queued for a replaced thread do not
        // reach its successor.
        auto [queue_tx, queue_rx] = make_channel<QueuedPacket>(kPlaybackQueueCapacity);
        AudioThreadStart start{link.host_side, link.generation, stop, link.report_tx,
                               link.environment};
        link.playback.emplace(std::move(queue_tx), stop);
        if (auto error =
                start_thread(&audio_playback_main, std::move(start), std::move(queue_rx))) {
            link.playback.reset();
            refused(false, *error);
        }
    }
}

void queue_audio_packet(AudioLink& link, AudioPacket packet) {
    if (packet.data.empty() || packet.data.size() > kMaxPacketBytes) {
        return;
    }
    if (!link.playback) {
        return;
    }
    link.playback->first.try_send({std::move(packet), link.environment.clock->now()});
}

std::optional<AudioStatus> audio_failure_status(AudioLink& link, const AudioReport& report) {
    if (report.generation != link.generation) {
        return std::nullopt;
    }
    // Reports come only at a start or a failing end, so `failed` alone gives the running state;
    // the other direction keeps its last value, and both go into the status.
    if (report.from_capture) {
        link.capture_running = !report.failed;
    } else {
        link.playback_running = !report.failed;
    }
    AudioStatus status;
    status.message = fmt::format("Звук: {}", report.text);
    if (link.host_side) {
        status.listen = link.capture_running;
        status.microphone = link.playback_running;
    } else {
        status.listen = link.playback_running;
        status.microphone = link.capture_running;
    }
    return status;
}

bool forwarding_allowed(const AudioLink& link) {
    // Packets of a stopped thread can still sit in the channel; with no capture thread in its
    // place they are held back here. The flags are asked again below because they can change
    // before `restart_audio` runs.
    if (!link.capture_stop) {
        return false;
    }
    return link.host_side ? link.listen : (link.microphone && link.microphone_allowed);
}

// The limit itself is already stale: 119 ms passes, exactly 120 ms does not.
bool packet_fresh(const CapturedPacket& packet, MonotonicInstant now) {
    return now - packet.captured < kStaleAfter;
}

}  // namespace quorvane::audio
