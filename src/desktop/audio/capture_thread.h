// The capture thread: records the PC's sound (host) or the microphone (viewer), cuts it into
// 20 ms frames, encodes each with Opus and offers the packets to its session.
#pragma once

#include "desktop/audio/audio_types.h"

namespace quorvane::audio {

void audio_capture_main(AudioThreadStart start, PacketSender packets);

}  // namespace quorvane::audio
