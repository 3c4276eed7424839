#include "os/pulse/pulse_library.h"

namespace quorvane::os {

LazyLibraries& pulse_libraries() {
    // The soname of the library built against: its ABI.
    static auto& libraries = *new LazyLibraries("PulseAudio", {QUORVANE_PULSE_SONAME});
    return libraries;
}

}  // namespace quorvane::os
