#include "os/systemd/systemd_library.h"

namespace quorvane::os {

LazyLibraries& systemd_libraries() {
    static LazyLibraries libraries("libsystemd", {QUORVANE_SYSTEMD_SONAME});
    return libraries;
}

}  // namespace quorvane::os
