// FFmpeg's libraries are opened the first time a codec or a scaler is made, not when the
// program starts: they pull in some seventy shared libraries of their own, and most runs
// (the main window, the command words) never encode or decode a picture. The av_* and sws_*
// functions this folder calls are defined in libav_forwarders.cpp and reach the real ones
// through the opened libraries.
#pragma once

#include "common/error.h"
#include "os/lazy_library.h"

namespace quorvane::os {

// libavutil, libavcodec and libswscale, of the major versions the headers describe.
LazyLibraries& libav_libraries();

// Opens the libraries once; later calls give the first answer. Called before the first
// FFmpeg function, so that a missing library is an error value.
inline Status load_libav() {
    return libav_libraries().load();
}

}  // namespace quorvane::os
