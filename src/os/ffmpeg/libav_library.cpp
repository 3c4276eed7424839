#include "os/ffmpeg/libav_library.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswscale/version.h>
}

namespace quorvane::os {

LazyLibraries& libav_libraries() {
    // The major versions of the headers compiled against: the libraries' ABI.
    static auto& libraries =
        *new LazyLibraries("FFmpeg", {"libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                                      "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                                      "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)});
    return libraries;
}

}  // namespace quorvane::os
