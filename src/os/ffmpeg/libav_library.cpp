#include "os/ffmpeg/libav_library.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswscale/version.h>
}

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane::os {
namespace {

// The major versions of the headers compiled against: the libraries' ABI.
constexpr const char* kCodecLibrary = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kScaleLibrary = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
constexpr const char* kUtilLibrary = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

struct Opened {
    void* codec = nullptr;
    void* scale = nullptr;
    void* util = nullptr;
    std::string error;
};

void* open_library(const char* name, std::string& error) {
    // Never closed: FFmpeg's objects and its log callback live as long as the process.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error.empty()) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : name;
    }
    return handle;
}

const Opened& opened() {
    static const Opened libraries = [] {
        Opened result;
        result.util = open_library(kUtilLibrary, result.error);
        result.codec = open_library(kCodecLibrary, result.error);
        result.scale = open_library(kScaleLibrary, result.error);
        return result;
    }();
    return libraries;
}

}  // namespace

Status load_libav() {
    const Opened& libraries = opened();
    if (!libraries.error.empty()) {
        return failf("FFmpeg не загрузился: {}", libraries.error);
    }
    return {};
}

void* libav_function(const char* name) {
    const Opened& libraries = opened();
    for (void* library : {libraries.codec, libraries.scale, libraries.util}) {
        if (library == nullptr) {
            continue;
        }
        if (void* function = dlsym(library, name)) {
            return function;
        }
    }
    std::fprintf(stderr, "FFmpeg: нет функции %s (%s)\n", name, libraries.error.c_str());
    std::abort();
}

}  // namespace quorvane::os
