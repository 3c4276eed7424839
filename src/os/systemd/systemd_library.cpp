/*
 * Holds the process-wide libsystemd handle, created on first use and never destroyed.
 */
#include "os/systemd/systemd_library.h"

namespace quorvane::os {

LazyLibraries& systemd_libraries() {
    static auto& libraries = *new LazyLibraries("libsystemd", {QUORVANE_SYSTEMD_SONAME});
    return libraries;
}

}  // namespace quorvane::os
