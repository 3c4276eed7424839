// The playback thread: takes received Opus packets, skips stale ones, decodes them and keeps
// a render device fed (the host's sound on the viewer, the viewer's microphone into the
// virtual cable on the host).
#pragma once

#include "desktop/audio/audio_types.h"
#include "desktop/audio/pending_pcm.h"
#include "os/opus/opus_codec.h"

namespace quorvane::audio {

void audio_playback_main(AudioThreadStart start, PlaybackReceiver queue);

// One pass of the thread, in two steps. First every packet waiting in the queue, oldest
// first and whatever its number: stale ones are skipped, the rest decoded into `pending`.
void take_packets(PlaybackReceiver& queue, const MonotonicClock& clock,
                  os::OpusAudioDecoder& decoder, PendingPcm& pending);
// Then the device buffer is topped up from `pending`, with silence when that runs short.
Status feed_device(os::SoundRender& render, PendingPcm& pending);

}  // namespace quorvane::audio
