// libpulse is opened when the first sound device is opened, not when the program starts: with
// the libraries it pulls in (D-Bus, libsndfile and its codecs) it is the largest cost of the
// program's start, and the main window and the command words never play or record a sound.
// The pa_* functions this folder calls are defined in pulse_forwarders.cpp and reach the real
// ones through the opened library.
#pragma once

#include "common/error.h"
#include "os/lazy_library.h"

namespace quorvane::os {

// libpulse of the major version the headers describe.
LazyLibraries& pulse_libraries();

// Opens the library once; later calls give the first answer. Called before the first
// PulseAudio function, so that a missing library is an error value.
inline Status load_libpulse() {
    return pulse_libraries().load();
}

}  // namespace quorvane::os
