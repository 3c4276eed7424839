// FFmpeg's libraries are opened the first time a codec or a scaler is made, not when the
// program starts: they pull in some seventy shared libraries of their own, and most runs
// (the main window, the command words) never encode or decode a picture. The av_* and sws_*
// functions this folder calls are defined in libav_forwarders.cpp and reach the real ones
// through the opened libraries.
#pragma once

#include "common/error.h"

namespace quorvane::os {

// Opens libavcodec and libswscale (with libavutil) once; later calls give the first answer.
// Called before the first FFmpeg function, so that a missing library is an error value.
Status load_libav();

// The address of an FFmpeg function in the opened libraries; ends the process with a log
// line when the libraries or the function are missing, which load_libav has ruled out.
void* libav_function(const char* name);

}  // namespace quorvane::os
