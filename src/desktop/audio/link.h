// A session's sound: what it wants (the PC's sound, the microphone), the capture and
// playback threads that do it, the channels that bring their packets and reports back, and
// the `AudioStatus` answers made of those reports. One link per session, on both sides.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/audio/audio_types.h"

namespace quorvane::audio {

// Every field is read and written under the owning AudioLinkCell's lock.
struct AudioLink {
    AudioLink(bool host_side_, PacketSender packets, ReportSender reports,
              AudioEnvironment environment_);
    AudioLink(const AudioLink&) = delete;
    AudioLink& operator=(const AudioLink&) = delete;
    // Stops both threads; they end within one poll and report nothing.
    ~AudioLink();

    // The playback queue's sending end and the playback thread's stop flag.
    std::optional<std::pair<PlaybackSender, StopFlag>> playback;
    PacketSender packet_tx;
    ReportSender report_tx;
    std::optional<StopFlag> capture_stop;
    uint64_t generation = 0;
    bool host_side = false;
    // Host: the viewer asked for the PC's sound and may hear it. Viewer: the user asked.
    bool listen = false;
    // Host: the viewer asked to send its microphone and may. Viewer: the user asked.
    bool microphone = false;
    // Viewer only: the host's last AudioStatus allowed the microphone.
    bool microphone_allowed = false;
    bool capture_running = false;
    bool playback_running = false;

    AudioEnvironment environment;
};

// The link with its lock, shared by the session.
class AudioLinkCell {
  public:
    template <class... Args>
    explicit AudioLinkCell(std::in_place_t, Args&&... args) : link_(std::forward<Args>(args)...) {}

    class Guard {
      public:
        explicit Guard(AudioLinkCell& cell) : lock_(cell.mutex_), link_(&cell.link_) {}
        AudioLink* operator->() const { return link_; }
        AudioLink& operator*() const { return *link_; }

      private:
        std::unique_lock<std::mutex> lock_;
        AudioLink* link_;
    };
    Guard lock() { return Guard(*this); }

  private:
    std::mutex mutex_;
    AudioLink link_;
};

struct NewAudioLink {
    std::shared_ptr<AudioLinkCell> link;
    PacketReceiver packets;
    ReportReceiver reports;
};

// A link without threads, generation 0, every flag false, and the receiving ends of its
// packet channel (4 packets) and report channel (unbounded).
NewAudioLink new_audio_link(bool host_side,
                            AudioEnvironment environment = system_audio_environment());

// Ends the current threads and starts what the flags ask for, under a new generation.
// Call with the lock held, after `listen`, `microphone` or `microphone_allowed` changed.
void restart_audio(AudioLink& link);

// Hands one received packet to the playback thread without waiting. Empty packets, packets
// over 1275 bytes, and packets that find no playback thread or a full queue are dropped.
void queue_audio_packet(AudioLink& link, AudioPacket packet);

// The status a thread's report means for the peer, or nothing for a report of a replaced
// thread. Updates the running flags.
std::optional<AudioStatus> audio_failure_status(AudioLink& link, const AudioReport& report);

// Whether a packet from the packet channel may go to the peer at all: a capture thread
// exists and the link still wants what it captures.
bool forwarding_allowed(const AudioLink& link);

// A captured packet is still worth sending: it is less than 120 ms old.
bool packet_fresh(const CapturedPacket& packet, MonotonicInstant now);

}  // namespace quorvane::audio
