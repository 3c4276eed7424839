// The host's capture → convert → encode loop beside ffmpeg's x11grab → swscale → libx264
// (with the options, buffer, group of pictures and B-frames the host's encoder is opened with)
// on the same animated 1920x1080 display in the same run, at the same bitrate: frames a second and
// processor milliseconds per frame for both, and the ratio. Each side runs as its own child process
// so its processor time is its own.
//
// Usage: bench_capture [seconds]   (10 s by default)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "desktop/capture/capture_thread.h"
#include "os/ffmpeg/encoder_h264.h"
#include "support/desktop/run_binary.h"
#include "support/x11/screen_animator.h"
#include "support/xvfb.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Child mode: runs the host's capture thread on $DISPLAY for `seconds`, taking each frame
// the way a session does and acknowledging it at once (a link without delay), and prints
// "frames bytes width height".
int run_ours(double seconds) {
    using namespace quorvane::capture;
    auto control = std::make_shared<CaptureControl>();
    auto [frame_sender, frames] = make_channel<EncodedFrame>(kFrameChannelCapacity);
    auto [start_sender, start] = make_oneshot<Result<CaptureStarted>>();
    std::thread thread = start_capture_thread(control, std::move(frame_sender),
                                              std::move(start_sender), CaptureConfig{{}, 60});
    auto started = start.blocking_recv();
    if (!started || !*started) {
        std::fprintf(stderr, "the capture did not start\n");
        control->stop = true;
        thread.join();
        return 1;
    }
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    uint64_t counted = 0;
    uint64_t bytes = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    while (Clock::now() < end) {
        auto item = frames.blocking_recv_for(std::chrono::milliseconds(100));
        if (!item) {
            break;
        }
        if (!*item) {
            continue;
        }
        const EncodedFrame& frame = **item;
        control->frame_sent(frame.seq, now_micros());
        control->frame_acked(frame.seq);
        ++counted;
        bytes += frame.data.size();
        width = frame.width;
        height = frame.height;
    }
    control->stop = true;
    frames = {};
    thread.join();
    std::printf("%llu %llu %u %u\n", static_cast<unsigned long long>(counted),
                static_cast<unsigned long long>(bytes), width, height);
    return 0;
}

// The last "frame=N" of ffmpeg's progress report.
uint64_t progress_frames(const std::string& text) {
    const auto at = text.rfind("frame=");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 6, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvane::test;
    if (argc > 2 && std::string(argv[1]) == "--ours") {
        return run_ours(std::strtod(argv[2], nullptr));
    }
    const std::string seconds = argc > 1 ? argv[1] : "10";
    const double measured = std::strtod(seconds.c_str(), nullptr);

    Xvfb xvfb(1920, 1080);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    ScreenAnimator animator(xvfb.display());
    if (!animator.ok()) {
        std::fprintf(stderr, "the animator could not open %s\n", xvfb.display().c_str());
        return 1;
    }
    const std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}, {"QUORVANE_LOG", ""}};

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string run_seconds = std::to_string(measured + 1);
    const ProgramRun ours = run_program(self, {"--ours", run_seconds}, env);
    unsigned long long frames = 0;
    unsigned long long bytes = 0;
    unsigned width = 0;
    unsigned height = 0;
    if (ours.exit_code != 0 ||
        std::sscanf(ours.out.c_str(), "%llu %llu %u %u", &frames, &bytes, &width, &height) != 4 ||
        frames == 0) {
        std::fprintf(stderr, "our capture failed (%d):\n%s", ours.exit_code, ours.err.c_str());
        return 1;
    }
    // Both sides run for the same time from their start, which each pays for in its figures.
    const double ours_fps = static_cast<double>(frames) / (measured + 1);
    const double ours_ms = ours.cpu_seconds * 1000 / static_cast<double>(frames);
    const uint64_t bitrate = static_cast<uint64_t>(static_cast<double>(bytes) * 8 / (measured + 1));

    const std::string rate = std::to_string(bitrate);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> args{
        "-hide_banner", "-nostats",     "-loglevel",  "error",     "-progress",   "pipe:1",
        "-f",           "x11grab",      "-framerate", "60",        "-video_size", "1920x1080",
        "-i",           xvfb.display(), "-t",         run_seconds, "-s",          size,
        "-pix_fmt",     "nv12",         "-c:v",       "libx264"};
    for (const auto& [key, value] : os::h264_codec_options("libx264")) {
        args.push_back("-" + key);
        args.push_back(value);
    }
    args.insert(
        args.end(),
        {"-g", "36000", "-bf", "0", "-flags", "+low_delay", "-b:v", rate, "-maxrate", rate,
         "-bufsize", std::to_string(os::h264_buffer_bits(static_cast<uint32_t>(bitrate), 60)), "-f",
         "null", "-"});
    const ProgramRun ffmpeg = run_program("/usr/bin/ffmpeg", args, env);
    const uint64_t ffmpeg_frames = progress_frames(ffmpeg.out);
    if (ffmpeg.exit_code != 0 || ffmpeg_frames == 0) {
        std::fprintf(stderr, "ffmpeg failed (%d):\n%s", ffmpeg.exit_code, ffmpeg.err.c_str());
        return 1;
    }
    const double ffmpeg_fps = static_cast<double>(ffmpeg_frames) / (measured + 1);
    const double ffmpeg_ms = ffmpeg.cpu_seconds * 1000 / static_cast<double>(ffmpeg_frames);

    double load = 0;
    (void)getloadavg(&load, 1);
    std::printf("encoded_size: %s\n", size.c_str());
    std::printf("bitrate: %.1f Mbit/s\n", static_cast<double>(bitrate) / 1e6);
    std::printf("ours_frames_per_second: %.1f fps\n", ours_fps);
    std::printf("ours_cpu_per_frame: %.2f ms\n", ours_ms);
    std::printf("ffmpeg_frames_per_second: %.1f fps\n", ffmpeg_fps);
    std::printf("ffmpeg_cpu_per_frame: %.2f ms\n", ffmpeg_ms);
    std::printf("cpu_per_frame_ratio: %.2f\n", ours_ms / ffmpeg_ms);
    std::printf("load_average: %.2f\n", load);
    return 0;
}
