/*
 * Turns requests, permissions and peer statuses into the flags of an AudioLink and restarts its
 * threads when a flag changes. The host side limits what was asked and answers when something was
 * refused; the viewer side stores the user's choice and the host's verdict on the microphone.
 * Outgoing packets are checked against the same link.
 */
#include "desktop/audio/session_audio.h"

#include "common/log.h"
#include "common/peer_text.h"

namespace quorvane::audio {
namespace {

constexpr std::string_view kTarget = "quorvane::audio";

}  // namespace

std::optional<AudioStatus> apply_audio_request(AudioLink& link, const AudioControl& request,
                                               bool may_hear, bool may_use_microphone) {
    const bool listen = request.listen && may_hear;
    const bool microphone = request.microphone && may_use_microphone;
    if (listen != link.listen || microphone != link.microphone) {
        link.listen = listen;
        link.microphone = microphone;
        restart_audio(link);
    }
    // A granted flag can differ from the requested one only by being refused. Asking for both with
    // only sound permitted gives {true, false} here, even when the link already had those flags
    // and nothing was restarted.
    if (listen != request.listen || microphone != request.microphone) {
        return AudioStatus{listen, microphone, "Владелец ограничил доступ к звуку"};
    }
    return std::nullopt;
}

bool host_should_send(const AudioLink& link, const CapturedPacket& packet, MonotonicInstant now,
                      bool viewer_may_hear) {
    return viewer_may_hear && packet_fresh(packet, now) && forwarding_allowed(link);
}

bool set_audio_choice(AudioLink& link, bool listen, bool microphone) {
    if (listen == link.listen && microphone == link.microphone) {
        return false;
    }
    link.listen = listen;
    link.microphone = microphone;
    restart_audio(link);
    return true;
}

void apply_host_audio_status(AudioLink& link, const AudioStatus& status) {
    log_info(kTarget, "хост: {}", sanitize_peer_text(status.message, kPeerNoticeMaxChars));
    // Only the microphone flag is compared, so a repeated status is logged again but does not
    // restart the threads.
    if (status.microphone != link.microphone_allowed) {
        link.microphone_allowed = status.microphone;
        restart_audio(link);
    }
}

bool viewer_should_send(const AudioLink& link, const CapturedPacket& packet, MonotonicInstant now) {
    return packet_fresh(packet, now) && forwarding_allowed(link);
}

std::optional<AudioStatus> take_audio_report(AudioLink& link, const AudioReport& report) {
    auto status = audio_failure_status(link, report);
    if (status) {
        log_info(kTarget, "{}", status->message);
    }
    return status;
}

}  // namespace quorvane::audio
