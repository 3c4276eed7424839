// Picture quality per bit of the host's encoder beside libx264 driven directly at the same
// settings, in one run: a desktop scene (scrolling text, a window dragged across) and a video
// scene (a detailed landscape panning under a moving subject, with grain), 1920x1080 at 60
// frames a second, at the capture's start bitrate and at its maximum. Four encoders see the
// same NV12 pictures: the host's ("ours"); libx264 with the host's options and the plain
// 1.5-frame buffer at the target rate ("libx264", what the host's set-up should equal); the
// earlier set-up that told libx264 a 1.05-frame buffer and, before every picture, the rate the
// real buffer allowed ("feedback"); and libx264's fastest set-up, the floor of quality per bit.
// For each: processor milliseconds per frame, the achieved bitrate, how many frames did not fit
// the 1.5-frame buffer at the target rate, and PSNR-Y and SSIM-Y of the decoded stream against
// the source pictures. Every encoder is timed alike: in a child process of its own, in-process
// through libavcodec, from before its encoder opens to its last unit, painting the pictures
// not counted. The two slice threads make libx264's rate control differ from run to run (the
// desktop scene by up to 2 dB), so each encoder can run several times: the figures are then
// means, the PSNR-Y's range is printed beside them, and frames over the buffer are counted
// over all runs.
//
// Usage: bench_video_quality [frames] [runs]   (240 and 1 by default)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/ffmpeg/decoder_h264.h"
#include "os/ffmpeg/encoder_h264.h"
#include "os/ffmpeg/libav_handles.h"
#include "os/ffmpeg/libav_library.h"
#include "os/ffmpeg/video_sws.h"
#include "os/video_image.h"

extern "C" {
#include <libavutil/dict.h>
}

extern char** environ;

namespace {

using namespace quorvane;
using namespace quorvane::os;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr uint32_t kFps = 60;
// The capture's default bitrate for this size (width × height × fps × 0.1) is its maximum;
// a capture starts at half of it.
constexpr uint32_t kMaxBitrate = 12441600;
constexpr uint32_t kStartBitrate = kMaxBitrate / 2;

uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

uint8_t clamp_byte(double v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Smooth noise in 0..1 on a lattice of `cell` pixels.
double value_noise(double x, double y, uint32_t cell, uint32_t seed) {
    const double fx = x / cell;
    const double fy = y / cell;
    const auto ix = static_cast<uint32_t>(fx);
    const auto iy = static_cast<uint32_t>(fy);
    const double tx = fx - ix;
    const double ty = fy - iy;
    auto at = [&](uint32_t a, uint32_t b) {
        return (hash(a * 73856093u ^ b * 19349663u ^ seed) & 0xffff) / 65535.0;
    };
    const double sx = tx * tx * (3 - 2 * tx);
    const double sy = ty * ty * (3 - 2 * ty);
    const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * sx;
    const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * sx;
    return top + (bottom - top) * sy;
}

// The video scene: a landscape larger than the picture, made once, that the camera pans
// across at a speed that is not a whole number of pixels; a textured disc moves over it on a
// curve, the light changes slowly, and every picture has its own fine grain.
class VideoScene {
  public:
    VideoScene() {
        land_.resize(kLandWidth, kLandHeight);
        for (uint32_t y = 0; y < kLandHeight; ++y) {
            for (uint32_t x = 0; x < kLandWidth; ++x) {
                double v = 0;
                double amplitude = 0.5;
                for (uint32_t cell : {256u, 64u, 16u, 4u}) {
                    v += amplitude * value_noise(x, y, cell, cell);
                    amplitude *= 0.5;
                }
                land_.y()[y * land_.y_stride + x] = clamp_byte(16 + v * 230);
            }
        }
        for (uint32_t y = 0; y < kLandHeight / 2; ++y) {
            for (uint32_t x = 0; x < kLandWidth / 2; ++x) {
                uint8_t* uv = land_.uv() + y * land_.uv_stride + x * 2;
                uv[0] = clamp_byte(100 + 50 * value_noise(x, y, 96, 11));
                uv[1] = clamp_byte(110 + 50 * value_noise(x, y, 96, 13));
            }
        }
    }

    void paint(int frame, const Nv12Planes& out) const {
        const double t = frame;
        const double pan_x = 3.37 * t;
        const double pan_y = 120 + 60 * std::sin(t / 50);
        const double light = 0.9 + 0.1 * std::sin(t / 37);
        const double disc_x = 960 + 600 * std::sin(t / 41);
        const double disc_y = 540 + 300 * std::cos(t / 29);
        for (uint32_t y = 0; y < out.height; ++y) {
            uint8_t* row = out.y + y * out.y_stride;
            for (uint32_t x = 0; x < out.width; ++x) {
                double v = sample(land_.y(), land_.y_stride, x + pan_x, y + pan_y);
                const double dx = x - disc_x;
                const double dy = y - disc_y;
                if (dx * dx + dy * dy < 160 * 160) {
                    v = 200 - 60 * (((static_cast<int>(dx + 400) / 6) ^
                                     (static_cast<int>(dy + 400 + t * 2) / 6)) &
                                    1);
                }
                const double grain = static_cast<int>(hash(x * 2654435761u ^ y * 40503u ^
                                                           static_cast<uint32_t>(frame) * 97u) %
                                                      7) -
                                     3;
                row[x] = clamp_byte(v * light + grain);
            }
        }
        for (uint32_t y = 0; y < out.height / 2; ++y) {
            uint8_t* row = out.uv + y * out.uv_stride;
            for (uint32_t x = 0; x < out.width / 2; ++x) {
                for (int c = 0; c < 2; ++c) {
                    row[x * 2 + c] = clamp_byte(
                        sample(land_.uv() + c, land_.uv_stride, x + pan_x / 2, y + pan_y / 2, 2));
                }
            }
        }
    }

  private:
    static constexpr uint32_t kLandWidth = 3072;  // room for the pan over the run
    static constexpr uint32_t kLandHeight = 1400;

    // Bilinear sample at (x, y) with wrap-around in x.
    static double sample(const uint8_t* plane, size_t stride, double x, double y, int step = 1) {
        const uint32_t width = (step == 1 ? kLandWidth : kLandWidth / 2);
        const auto ix = static_cast<uint32_t>(x);
        const auto iy = static_cast<uint32_t>(y);
        const double tx = x - ix;
        const double ty = y - iy;
        auto at = [&](uint32_t a, uint32_t b) {
            return double(plane[b * stride + size_t(a % width) * step]);
        };
        const double top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * tx;
        const double bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * tx;
        return top + (bottom - top) * ty;
    }

    Nv12Image land_;
};

// The desktop scene: a light desktop with a window of small text that scrolls by four pixels
// every picture, and a second text window dragged across it.
class DesktopScene {
  public:
    void paint(int frame, const Nv12Planes& out) const {
        for (uint32_t y = 0; y < out.height; ++y) {
            uint8_t* row = out.y + y * out.y_stride;
            for (uint32_t x = 0; x < out.width; ++x) {
                row[x] = static_cast<uint8_t>(150 + (x + y) / 64);
            }
        }
        for (uint32_t y = 0; y < out.height / 2; ++y) {
            uint8_t* row = out.uv + y * out.uv_stride;
            for (uint32_t x = 0; x < out.width / 2; ++x) {
                row[x * 2] = 150;
                row[x * 2 + 1] = 110;
            }
        }
        window(out, 120, 80, 1100, 860, static_cast<uint32_t>(frame) * 4, 1);
        const auto left = static_cast<uint32_t>(300 + (frame * 5) % 1200);
        window(out, left, 300, 560, 420, 0, 2);
        // The task bar.
        for (uint32_t y = out.height - 40; y < out.height; ++y) {
            std::fill_n(out.y + y * out.y_stride, out.width, uint8_t{40});
        }
    }

  private:
    // A white window with a title bar and lines of dark glyphs, scrolled by `scroll` pixels.
    static void window(const Nv12Planes& out, uint32_t left, uint32_t top, uint32_t width,
                       uint32_t height, uint32_t scroll, uint32_t text) {
        width = std::min(width, out.width - left);
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* row = out.y + (top + y) * out.y_stride + left;
            if (y < 30) {
                std::fill_n(row, width, uint8_t{90});
                continue;
            }
            const uint32_t line_y = y - 30 + scroll;
            const uint32_t line = line_y / 18;
            const uint32_t in_line = line_y % 18;
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t v = 235;
                const uint32_t column = x / 8;
                const uint32_t in_glyph = x % 8;
                const uint32_t glyph = hash(line * 977u + column * 131u + text);
                const bool space = glyph % 7 == 0 || x < 10 || x + 10 > width ||
                                   column > 20 + hash(line + text) % 110;
                if (!space && in_line >= 3 && in_line < 15 && in_glyph < 6) {
                    const uint32_t bit = (in_line - 3) / 2 * 5 + in_glyph % 5;
                    if ((glyph >> (bit % 30)) & 1) {
                        v = 30;
                    }
                }
                row[x] = v;
            }
        }
        for (uint32_t y = top / 2; y < (top + height) / 2; ++y) {
            uint8_t* row = out.uv + y * out.uv_stride + left / 2 * 2;
            for (uint32_t x = 0; x < width / 2; ++x) {
                row[x * 2] = y < (top + 30) / 2 ? 160 : 128;
                row[x * 2 + 1] = 128;
            }
        }
    }
};

void paint(const std::string& scene, int frame, const Nv12Planes& out) {
    static const VideoScene video;
    static const DesktopScene desktop;
    if (scene == "video") {
        video.paint(frame, out);
    } else {
        desktop.paint(frame, out);
    }
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](timeval v) { return static_cast<double>(v.tv_sec) + v.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a child prints: processor and wall milliseconds per frame, painting not counted.
void print_times(double cpu_start, double painting, double waiting_ms, int frames) {
    const double cpu = process_cpu_seconds() - cpu_start - painting;
    std::printf("%.3f %.3f\n", cpu * 1000 / frames, waiting_ms / frames);
}

// Child mode: encodes `frames` pictures of `scene` with the host's encoder set-up at
// `bitrate`, the way the capture loop drives it, and writes the stream to `path`.
int run_ours(const std::string& scene, uint32_t bitrate, int frames, const std::string& path) {
    const double cpu_start = process_cpu_seconds();
    auto opened = open_h264_encoder("libx264", {kWidth, kHeight, kFps, bitrate});
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().full().c_str());
        return 1;
    }
    VideoEncoder& encoder = **opened;
    std::ofstream file(path, std::ios::binary);
    double painting = 0;
    double waiting = 0;
    int credit = 0;
    int units = 0;
    auto pump = [&] {
        auto event = encoder.next_event(Clock::now() + std::chrono::seconds(30));
        if (!event || !event->has_value() || (*event)->kind == EncoderEvent::Kind::Error) {
            std::fprintf(stderr, "the encoder failed\n");
            std::exit(1);
        }
        if ((*event)->kind == EncoderEvent::Kind::NeedInput) {
            ++credit;
        } else {
            const auto& data = (*event)->unit.data;
            file.write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size()));
            ++units;
        }
    };
    for (int i = 0; i < frames; ++i) {
        while (credit == 0) {
            pump();
        }
        const size_t slot = size_t(i) % kEncoderInputSlots;
        auto planes = encoder.input_slot(slot);
        if (!planes) {
            return 1;
        }
        const double before = thread_cpu_seconds();
        paint(scene, i, *planes);
        painting += thread_cpu_seconds() - before;
        const auto start = Clock::now();
        (void)encoder.submit(slot, uint64_t(i) * 1000000 / kFps, i == 0);
        --credit;
        // One picture in, its unit out, as the capture loop waits for it.
        while (units <= i) {
            pump();
        }
        waiting += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    print_times(cpu_start, painting, waiting, frames);
    return 0;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// The fastest set-up of libx264 (Constrained Baseline, CAVLC, no sub-pixel motion, one
// thread) with the 1.5-frame buffer: the floor the quality per bit is measured against.
const Options kFastest{{"preset", "ultrafast"},
                       {"tune", "zerolatency"},
                       {"forced-idr", "1"},
                       {"threads", "1"},
                       {"x264-params", "repeat-headers=1:rc-lookahead=0:sync-lookahead=0"}};

// The earlier set-up's rate feedback: libx264 told a 1.05-frame buffer and, before every
// picture, the rate whose buffer is what the 1.5-frame buffer holds then, at most 1.1 times
// the bitrate.
class RateFeedback {
  public:
    explicit RateFeedback(uint32_t bitrate)
        : bitrate_(bitrate), size_(h264_buffer_bits(bitrate, kFps)), fill_(size_) {}

    void tell(AVCodecContext* codec) const {
        const double fits = fill_ * kFps / 1.05;
        const double told = std::min(bitrate_ * 1.1, fits);
        const auto rate = std::max<uint32_t>(1000, static_cast<uint32_t>(told / 1000) * 1000);
        codec->bit_rate = rate;
        codec->rc_max_rate = rate;
        codec->rc_buffer_size = static_cast<int>(std::max(1.0, rate * 1.05 / kFps));
    }
    void account(size_t bytes) {
        const double left = std::max(0.0, fill_ - static_cast<double>(bytes) * 8);
        fill_ = std::min(size_, left + double(bitrate_) / kFps);
    }

  private:
    double bitrate_;
    double size_;
    double fill_;
};

// Child mode: encodes the scene with libavcodec's libx264 and `options` (the host's, or the
// fastest set-up's), with the 1.5-frame buffer at the bitrate or the earlier feedback, one
// picture in and its unit out, and writes the stream to `path`.
int run_libx264(const std::string& kind, const std::string& scene, uint32_t bitrate, int frames,
                const std::string& path) {
    const double cpu_start = process_cpu_seconds();
    if (auto loaded = load_libav(); !loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().full().c_str());
        return 1;
    }
    quiet_libav_logs();
    const Options& options = kind == "fastest" ? kFastest : h264_codec_options("libx264");
    libav::CodecPtr codec(avcodec_alloc_context3(avcodec_find_encoder_by_name("libx264")));
    libav::FramePtr frame(av_frame_alloc());
    libav::PacketPtr packet(av_packet_alloc());
    if (!codec || !frame || !packet) {
        return 1;
    }
    AVCodecContext* c = codec.get();
    c->width = kWidth;
    c->height = kHeight;
    c->time_base = {1, static_cast<int>(kFps)};
    c->framerate = {static_cast<int>(kFps), 1};
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->gop_size = kFps * 600;
    c->max_b_frames = 0;
    c->bit_rate = bitrate;
    c->rc_max_rate = bitrate;
    c->rc_buffer_size = h264_buffer_bits(bitrate, kFps);
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    std::optional<RateFeedback> feedback;
    if (kind == "feedback") {
        feedback.emplace(bitrate);
        feedback->tell(c);
    }
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : options) {
        av_dict_set(&dict, key.c_str(), value.c_str(), 0);
    }
    const int opened = avcodec_open2(c, c->codec, &dict);
    av_dict_free(&dict);
    frame->format = AV_PIX_FMT_NV12;
    frame->width = kWidth;
    frame->height = kHeight;
    if (opened < 0 || av_frame_get_buffer(frame.get(), 64) < 0) {
        std::fprintf(stderr, "libx264 did not open\n");
        return 1;
    }
    std::ofstream file(path, std::ios::binary);
    double painting = 0;
    double waiting = 0;
    for (int i = 0; i < frames; ++i) {
        if (av_frame_make_writable(frame.get()) < 0) {
            return 1;
        }
        const double before = thread_cpu_seconds();
        paint(scene, i,
              {kWidth, kHeight, frame->data[0], size_t(frame->linesize[0]), frame->data[1],
               size_t(frame->linesize[1])});
        painting += thread_cpu_seconds() - before;
        const auto start = Clock::now();
        frame->pts = i;
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (feedback) {
            feedback->tell(c);
        }
        if (avcodec_send_frame(c, frame.get()) < 0) {
            return 1;
        }
        while (avcodec_receive_packet(c, packet.get()) == 0) {
            file.write(reinterpret_cast<const char*>(packet->data), packet->size);
            if (feedback) {
                feedback->account(static_cast<size_t>(packet->size));
            }
            av_packet_unref(packet.get());
        }
        waiting += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    print_times(cpu_start, painting, waiting, frames);
    return 0;
}

struct Quality {
    int frames = 0;
    uint64_t bytes = 0;
    int over_buffer = 0;  // frames that did not fit the buffer at the target rate
    double psnr_y = 0;    // mean of the pictures' PSNR-Y, dB
    // The same over the second half of the run, once the start's pictures are behind it.
    double psnr_y_second_half = 0;
    int second_half = 0;
    double ssim_y = 0;  // mean of the pictures' SSIM-Y
};

// SSIM of the luma planes over 8x8 windows every 4 pixels.
double ssim(const uint8_t* a, size_t a_stride, const uint8_t* b, size_t b_stride) {
    constexpr double c1 = 0.01 * 255 * 0.01 * 255 * 64 * 64;
    constexpr double c2 = 0.03 * 255 * 0.03 * 255 * 64 * 64;
    double total = 0;
    int count = 0;
    for (uint32_t y = 0; y + 8 <= kHeight; y += 4) {
        for (uint32_t x = 0; x + 8 <= kWidth; x += 4) {
            int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (uint32_t j = 0; j < 8; ++j) {
                const uint8_t* pa = a + (y + j) * a_stride + x;
                const uint8_t* pb = b + (y + j) * b_stride + x;
                for (uint32_t i = 0; i < 8; ++i) {
                    sa += pa[i];
                    sb += pb[i];
                    saa += pa[i] * pa[i];
                    sbb += pb[i] * pb[i];
                    sab += pa[i] * pb[i];
                }
            }
            const double mean2 = double(sa) * double(sb);
            const double squares = double(sa) * double(sa) + double(sb) * double(sb);
            const double covariance = 64.0 * double(sab) - mean2;
            const double variances = 64.0 * double(saa + sbb) - squares;
            total += (2 * mean2 + c1) * (2 * covariance + c2) / ((squares + c1) * (variances + c2));
            ++count;
        }
    }
    return total / count;
}

// Decodes the stream with the viewer's decoder and compares every picture with its source.
Quality measure(const std::string& path, const std::string& scene, uint32_t bitrate) {
    Quality quality;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> stream((std::istreambuf_iterator<char>(file)), {});
    quality.bytes = stream.size();
    auto decoder = create_h264_decoder();
    if (!decoder) {
        return quality;
    }
    // Where each picture's access unit begins: at its parameter sets, or at the first slice of
    // a picture (first_mb_in_slice 0, a single set bit) that does not follow them.
    std::vector<size_t> starts;
    bool after_headers = false;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
            continue;
        }
        const size_t at = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
        const uint8_t type = stream[i + 3] & 0x1f;
        const bool header = type == 6 || type == 7 || type == 8;
        const bool first_slice = (type == 1 || type == 5) && (stream[i + 4] & 0x80) != 0;
        if ((type == 7 && !after_headers) || (first_slice && !after_headers)) {
            starts.push_back(at);
        }
        after_headers = header;
    }
    starts.push_back(stream.size());
    const double buffer = h264_buffer_bits(bitrate, kFps);
    const double per_frame = double(bitrate) / kFps;
    double fill = buffer;
    Nv12Image source;
    source.resize(kWidth, kHeight);
    std::vector<DecodedFrame> frames;
    for (size_t u = 0; u + 1 < starts.size(); ++u) {
        std::span<const uint8_t> unit(stream.data() + starts[u], starts[u + 1] - starts[u]);
        const double bits = double(unit.size()) * 8;
        if (bits > fill) {
            ++quality.over_buffer;
        }
        fill = std::min(buffer, std::max(0.0, fill - bits) + per_frame);
        frames.clear();
        if (!decoder->feed(unit, u, frames) || frames.size() != 1) {
            std::fprintf(stderr, "picture %zu did not decode\n", u);
            continue;
        }
        paint(scene, static_cast<int>(u), source.planes());
        const Nv12Image& decoded = frames[0].image;
        double error = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            const uint8_t* a = source.y() + y * source.y_stride;
            const uint8_t* b = decoded.y() + y * decoded.y_stride;
            for (uint32_t x = 0; x < kWidth; ++x) {
                const int d = int(a[x]) - int(b[x]);
                error += d * d;
            }
        }
        const double mse = error / (double(kWidth) * kHeight);
        const double psnr = mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
        quality.psnr_y += psnr;
        if (2 * (u + 1) >= starts.size()) {
            quality.psnr_y_second_half += psnr;
            ++quality.second_half;
        }
        quality.ssim_y += ssim(source.y(), source.y_stride, decoded.y(), decoded.y_stride);
        ++quality.frames;
        decoder->recycle(std::move(frames[0].image));
    }
    if (quality.frames > 0) {
        quality.psnr_y /= quality.frames;
        quality.ssim_y /= quality.frames;
    }
    if (quality.second_half > 0) {
        quality.psnr_y_second_half /= quality.second_half;
    }
    return quality;
}

struct ChildRun {
    int exit_code = -1;
    std::string out;
    double cpu_seconds = 0;  // user and system time of the child
};

// Runs a program with `args`, its standard error passed through, and collects its output and
// processor time.
ChildRun run_child(const std::string& program, const std::vector<std::string>& args) {
    ChildRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return run;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        run.out.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    }
    auto seconds = [](timeval v) { return static_cast<double>(v.tv_sec) + v.tv_usec / 1e6; };
    run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

// The runs' mean; frames over the buffer are counted over all runs, pictures decoded are the
// fewest of any run.
Quality mean_of(const std::vector<Quality>& runs) {
    Quality mean;
    mean.frames = runs.front().frames;
    for (const Quality& q : runs) {
        mean.frames = std::min(mean.frames, q.frames);
        mean.bytes += q.bytes;
        mean.over_buffer += q.over_buffer;
        mean.psnr_y += q.psnr_y;
        mean.psnr_y_second_half += q.psnr_y_second_half;
        mean.ssim_y += q.ssim_y;
    }
    const auto n = static_cast<double>(runs.size());
    mean.bytes = static_cast<uint64_t>(static_cast<double>(mean.bytes) / n);
    mean.psnr_y /= n;
    mean.psnr_y_second_half /= n;
    mean.ssim_y /= n;
    return mean;
}

void report(const std::string& name, double cpu_ms, const Quality& q, uint32_t bitrate,
            int frames) {
    const double achieved = double(q.bytes) * 8 * kFps / frames;
    std::printf("%s_cpu_per_frame: %.2f ms\n", name.c_str(), cpu_ms);
    std::printf("%s_bitrate: %.2f Mbit/s\n", name.c_str(), achieved / 1e6);
    std::printf("%s_bitrate_of_target: %.0f %%\n", name.c_str(), achieved * 100 / bitrate);
    std::printf("%s_frames_over_buffer: %d\n", name.c_str(), q.over_buffer);
    std::printf("%s_psnr_y: %.2f dB\n", name.c_str(), q.psnr_y);
    std::printf("%s_psnr_y_second_half: %.2f dB\n", name.c_str(), q.psnr_y_second_half);
    std::printf("%s_ssim_y: %.4f\n", name.c_str(), q.ssim_y);
    if (q.frames != frames) {
        std::printf("%s_pictures_decoded: %d of %d\n", name.c_str(), q.frames, frames);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 5 && std::string(argv[1]) == "--ours") {
        return run_ours(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                        std::atoi(argv[4]), argv[5]);
    }
    if (argc > 6 && std::string(argv[1]) == "--libx264") {
        return run_libx264(argv[2], argv[3],
                           static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)),
                           std::atoi(argv[5]), argv[6]);
    }
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 240;
    const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 20) : 1;
    char folder_template[] = "/tmp/bench-video-quality-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder(folder_template);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::printf(
        "cpu_timing: each encoder in its own child process, in-process through "
        "libavcodec, from before its encoder opens to its last unit, painting not "
        "counted\n");
    std::printf("runs: %d (figures are means; frames over the buffer are counted over all runs)\n",
                runs);
    int status = 0;
    for (const std::string scene : {"desktop", "video"}) {
        for (const auto& [label, bitrate] :
             {std::pair{"start", kStartBitrate}, std::pair{"max", kMaxBitrate}}) {
            const std::string prefix = scene + "_" + label;
            const std::string rate = std::to_string(bitrate);
            const std::string count = std::to_string(frames);
            std::printf("%s_target: %.2f Mbit/s\n", prefix.c_str(), bitrate / 1e6);
            std::vector<std::pair<std::string, Quality>> results;
            for (const std::string kind : {"ours", "libx264", "feedback", "fastest"}) {
                const std::string path = (folder / (prefix + "_" + kind + ".h264")).string();
                std::vector<Quality> qualities;
                double cpu_ms = 0;
                double wait_ms = 0;
                for (int r = 0; r < runs; ++r) {
                    const ChildRun run =
                        kind == "ours"
                            ? run_child(self, {"--ours", scene, rate, count, path})
                            : run_child(self, {"--libx264", kind, scene, rate, count, path});
                    double run_cpu_ms = 0;
                    double run_wait_ms = 0;
                    if (run.exit_code != 0 ||
                        std::sscanf(run.out.c_str(), "%lf %lf", &run_cpu_ms, &run_wait_ms) != 2) {
                        std::fprintf(stderr, "%s failed (%d)\n", kind.c_str(), run.exit_code);
                        break;
                    }
                    cpu_ms += run_cpu_ms / runs;
                    wait_ms += run_wait_ms / runs;
                    qualities.push_back(measure(path, scene, bitrate));
                }
                if (qualities.size() != size_t(runs)) {
                    status = 1;
                    continue;
                }
                const Quality quality = mean_of(qualities);
                report(prefix + "_" + kind, cpu_ms, quality, bitrate, frames);
                std::printf("%s_%s_wait_for_unit: %.2f ms\n", prefix.c_str(), kind.c_str(),
                            wait_ms);
                if (runs > 1) {
                    const auto [low, high] = std::minmax_element(
                        qualities.begin(), qualities.end(),
                        [](const Quality& a, const Quality& b) { return a.psnr_y < b.psnr_y; });
                    std::printf("%s_%s_psnr_y_of_runs: %.2f to %.2f dB\n", prefix.c_str(),
                                kind.c_str(), low->psnr_y, high->psnr_y);
                }
                results.emplace_back(kind, quality);
            }
            if (results.size() == 4) {
                const Quality& ours = results[0].second;
                const Quality& feedback = results[2].second;
                std::printf("%s_ours_psnr_y_over_feedback: %+.2f dB (second half %+.2f dB)\n",
                            prefix.c_str(), ours.psnr_y - feedback.psnr_y,
                            ours.psnr_y_second_half - feedback.psnr_y_second_half);
                std::printf("%s_ours_bits_over_feedback: %+.0f %%\n", prefix.c_str(),
                            (double(ours.bytes) / double(feedback.bytes) - 1) * 100);
                std::printf("%s_ours_psnr_y_over_fastest: %+.2f dB\n", prefix.c_str(),
                            ours.psnr_y - results[3].second.psnr_y);
            }
            std::fflush(stdout);
        }
    }
    double load = 0;
    (void)getloadavg(&load, 1);
    std::printf("load_average: %.2f\n", load);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
