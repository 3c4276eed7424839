// libsystemd is opened when the first D-Bus connection is made or the service first speaks to
// systemd, not when the program starts: with the libraries it pulls in (libgcrypt, the
// compressors, libcap) it is a cost of every start, and the main window shows its first frame
// before its tray icon talks to the session bus. The sd_* functions this folder calls are
// defined in systemd_forwarders.cpp and reach the real ones through the opened library.
#pragma once

#include "common/error.h"
#include "os/lazy_library.h"

namespace quorvane::os {

// libsystemd of the soname built against.
LazyLibraries& systemd_libraries();

// Opens the library once; later calls give the first answer. Called before the first sd_*
// function, so that a missing library is an error value.
inline Status load_libsystemd() {
    return systemd_libraries().load();
}

}  // namespace quorvane::os
