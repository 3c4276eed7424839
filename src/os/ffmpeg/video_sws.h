// The libswscale set-up shared by the picture converter and the decoder
// (internal to src/os: it exposes FFmpeg types).
#pragma once

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>

#include "common/error.h"

namespace quorvane::os {

struct FreeSws {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, FreeSws>;

struct SwsFormat {
    AVPixelFormat format;
    int width;
    int height;
    bool full_range;  // RGB is always full range; YCbCr is studio range here
};

// A scaler from one format and size to another with BT.709 coefficients. With `threaded`, a
// picture passed to sws_scale_frame is converted in horizontal bands on one thread per
// processor.
Result<SwsPtr> make_sws(const SwsFormat& from, const SwsFormat& to, bool threaded = false);

// FFmpeg's own lines go to our log at debug level, and only its errors.
void quiet_libav_logs();

// The text of an FFmpeg error code: a system error in this program's words, the library's own
// codes as it words them.
std::string av_error_text(int code);

}  // namespace quorvane::os
