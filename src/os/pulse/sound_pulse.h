// The sound devices of a PulseAudio server (or PipeWire's PulseAudio service): sinks are
// render endpoints, sources other than sink monitors are capture endpoints, and loopback
// records a sink's monitor source.
#pragma once

#include <memory>

#include "common/error.h"
#include "os/sound_device.h"

namespace quorvane::os {

// Connects to the user's sound server (PULSE_SERVER, else the one of XDG_RUNTIME_DIR)
// without ever starting one. Fails when no server answers.
Result<std::unique_ptr<SoundDevices>> open_pulse_sound();

// The factory the program uses.
SoundDevicesFactory pulse_sound_factory();

}  // namespace quorvane::os
