#include "os/ffmpeg/video_sws.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cstdarg>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "common/log.h"
#include "common/system_error.h"
#include "os/ffmpeg/libav_library.h"

namespace quorvane::os {

Result<SwsPtr> make_sws(const SwsFormat& from, const SwsFormat& to, bool threaded) {
    // Same size: only the colour conversion and chroma resampling run, where a
    // point filter is the fastest. Scaling: the fast bilinear path, twice as
    // fast as the exact one and good enough for moving pictures.
    const bool scaling = from.width != to.width || from.height != to.height;
    QV_TRY(load_libav());
    SwsPtr context(sws_alloc_context());
    if (!context) {
        return fail("нет памяти для преобразователя кадров");
    }
    av_opt_set_int(context.get(), "srcw", from.width, 0);
    av_opt_set_int(context.get(), "srch", from.height, 0);
    av_opt_set_int(context.get(), "src_format", from.format, 0);
    av_opt_set_int(context.get(), "dstw", to.width, 0);
    av_opt_set_int(context.get(), "dsth", to.height, 0);
    av_opt_set_int(context.get(), "dst_format", to.format, 0);
    av_opt_set_int(context.get(), "sws_flags", scaling ? SWS_FAST_BILINEAR : SWS_POINT, 0);
    if (threaded) {
        av_opt_set_int(context.get(), "threads", 0, 0);  // one per processor
    }
    if (sws_init_context(context.get(), nullptr, nullptr) < 0) {
        return failf("преобразование кадров {}x{} → {}x{} недоступно", from.width, from.height,
                     to.width, to.height);
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context.get(), bt709, from.full_range ? 1 : 0, bt709,
                             to.full_range ? 1 : 0, 0, 1 << 16, 1 << 16);
    return context;
}

namespace {

// FFmpeg's errors go into our log at debug level: a damaged frame is handled by the caller,
// and the user's terminal should not show the codec's own lines.
void libav_log_line(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_ERROR) {
        return;
    }
    char line[512] = {};
    int print_prefix = 1;
    av_log_format_line(context, level, format, arguments, line, sizeof(line), &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    log_debug("quorvane::video", "libav: {}", text);
}

}  // namespace

void quiet_libav_logs() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(libav_log_line);
    });
}

std::string av_error_text(int code) {
    // The library's codes for system errors are the negated errno; its own are four-letter
    // tags, far below those.
    if (code < 0 && code > -4096) {
        return os_error_text(-code);
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

}  // namespace quorvane::os
