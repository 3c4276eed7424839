// Which sound device each audio thread uses: the default speakers or microphone, or the
// virtual cable into which a host plays a viewer's microphone.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "os/sound_device.h"

namespace quorvane::audio {

// Whether a device's name marks the virtual cable: it contains "cable input" once its
// ASCII letters are lower-cased.
bool names_cable_input(std::string_view friendly_name);

// The hint shown when the host has no cable: how to make one, then the web page.
std::string cable_hint();

// With `cable_sink`: the first active render endpoint whose name marks the cable, or the
// cable hint. Otherwise the default render endpoint when `loopback`, else the default
// capture endpoint.
Result<os::SoundEndpoint> open_audio_endpoint(os::SoundDevices& devices, bool loopback,
                                              bool cable_sink);

}  // namespace quorvane::audio
