// How a host session and a viewer session drive their AudioLink: requests and permissions
// become the link's flags, packets are checked before they leave, and thread reports become
// status messages. Every function here runs with the link's lock held.
#pragma once

#include <optional>

#include "desktop/audio/link.h"

namespace quorvane::audio {

// Host: the viewer's last `AudioControl` request limited by its permissions. Sets `listen`
// and `microphone`, restarts the threads when either changed, and gives the status to send
// when the request asked for something the owner does not allow.
std::optional<AudioStatus> apply_audio_request(AudioLink& link, const AudioControl& request,
                                               bool may_hear, bool may_use_microphone);

// Host: a captured packet goes out as `HostMessage::Audio` only while the viewer may hear
// sound, the packet is fresh and the link still forwards.
bool host_should_send(const AudioLink& link, const CapturedPacket& packet, MonotonicInstant now,
                      bool viewer_may_hear);

// Viewer: the user's choice from the window. Restarts when it changed; true then.
bool set_audio_choice(AudioLink& link, bool listen, bool microphone);

// Viewer: the host's `AudioStatus` decides whether the microphone may be sent; restarts
// when that changed. Logs the host's message.
void apply_host_audio_status(AudioLink& link, const AudioStatus& status);

// Viewer: a captured microphone packet goes out as `ViewerMessage::Microphone` only while it
// is fresh and the link still forwards.
bool viewer_should_send(const AudioLink& link, const CapturedPacket& packet, MonotonicInstant now);

// Both: a thread report as the status to send (host) or show (viewer), logged.
std::optional<AudioStatus> take_audio_report(AudioLink& link, const AudioReport& report);

}  // namespace quorvane::audio
