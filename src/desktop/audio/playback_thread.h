// The playback thread: takes received Opus packets, skips stale ones, decodes them and keeps
// a render device fed (the host's sound on the viewer, the viewer's microphone into the
// virtual cable on the host).
#pragma once

#include "desktop/audio/audio_types.h"

namespace quorvane::audio {

void audio_playback_main(AudioThreadStart start, PlaybackReceiver queue);

}  // namespace quorvane::audio
