#include "desktop/capture/secure_desktop.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "common/clock.h"
#include "desktop/capture/displays.h"

namespace quorvane::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using os::SecureScreenFrame;
using quorvane::proto::Quality;
using State = SecureScreenFrame::State;

constexpr char kTarget[] = "quorvane::host";
// Where the secure desktop's pictures are encoded, for the encoder's messages.
constexpr char kSecureDevice[] = "экран входа";
constexpr auto kFirstFrameBudget = 3s;      // no picture sent to the session yet
constexpr auto kReturnFrameBudget = 600ms;  // the session is streaming already
constexpr auto kWaitPoll = 40ms;
constexpr auto kStreamPoll = 20ms;
constexpr auto kGoneAfter = 1200ms;

bool hook(const std::function<bool()>& function) {
    return function && function();
}

// Waits for the broker's first frame; nullopt when the secure desktop is not
// shown (or cannot be read) within the budget.
std::optional<SecureScreenFrame> first_frame(const CaptureEnvironment& environment,
                                             bool unstarted) {
    const auto budget = unstarted ? kFirstFrameBudget : kReturnFrameBudget;
    const auto begin = Clock::now();
    bool section_missed = false;
    for (;;) {
        auto frame = environment.read_secure_frame();
        const auto elapsed = Clock::now() - begin;
        switch (frame.state) {
            case State::NoSection:
                if (!section_missed) {
                    section_missed = true;
                    // Asked once per wait: the request itself opens at most one prompt per
                    // 300 s, and finding the screen in front asks the session manager.
                    if (environment.request_input_permission &&
                        hook(environment.secure_desktop_refused)) {
                        environment.request_input_permission();
                    }
                    if (!hook(environment.service_installed)) {
                        return std::nullopt;  // no service, no broker
                    }
                }
                if (elapsed >= budget) {
                    return std::nullopt;
                }
                break;
            case State::NotPresent:
                if (!unstarted || elapsed >= kFirstFrameBudget) {
                    return std::nullopt;
                }
                break;
            case State::Busy:
                if (elapsed >= budget) {
                    return std::nullopt;
                }
                break;
            case State::Frame:
                return frame;
        }
        std::this_thread::sleep_for(kWaitPoll);
    }
}

// The encoder needs an even picture: a broker frame of odd size is scaled to
// the even size below it.
rate::Size even_size(rate::Size size) {
    return {std::max<uint32_t>(size.width & ~1u, 2), std::max<uint32_t>(size.height & ~1u, 2)};
}

// Copies the broker's rows (its stride) into the picture given to the encoder.
void upload(const SecureScreenFrame& frame, os::BgraImage& image) {
    image.resize(frame.width, frame.height);
    const size_t row_bytes = size_t{frame.width} * 4;
    for (uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(image.row(y), frame.pixels.data() + size_t{y} * frame.stride, row_bytes);
    }
}

}  // namespace

Result<SecureOutcome> capture_secure_desktop(CaptureControl& control, uint32_t fps_wanted,
                                             CaptureOutput& output,
                                             const CaptureEnvironment& environment) {
    auto waited = first_frame(environment, output.start.has_value());
    if (!waited) {
        return SecureOutcome::Closed;
    }
    SecureScreenFrame frame = std::move(*waited);
    log_line(environment.log, LogLevel::Info, kTarget,
             fmt::format("экран входа или блокировки, {}x{}", frame.width, frame.height));
    const uint32_t fps = std::max<uint32_t>(fps_wanted, 1);
    control.set_geometry(
        {{0, 0, static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height)},
         kSecureDesktopMonitor});

    // The bitrate history of the desktop capture goes on; without one the
    // secure desktop starts its own.
    uint32_t applied = control.target_bitrate.load();
    if (applied == 0) {
        const uint32_t standard = rate::default_bitrate(frame.width, frame.height, fps);
        applied = rate::start_bitrate(standard);
        {
            std::lock_guard lock(control.bitrate_mutex);
            control.bitrate.emplace(
                applied, std::max(standard, rate::BitrateController::kMinBitrate), now_micros());
        }
        control.target_bitrate.store(applied);
    }

    Quality quality = control.current_quality();
    auto ladder = rate::build_resolution_ladder(frame.width, frame.height, applied, now_micros());
    rate::Size size = even_size(
        rate::adapt_resolution(quality, frame.width, frame.height, ladder, applied, now_micros()));
    auto encoder = QV_TRY(encoder::find_h264_encoder(environment.codecs, kSecureDevice, frame.width,
                                                     frame.height, size.width, size.height, fps,
                                                     applied, environment.log));
    os::BgraImage image;
    image.resize(frame.width, frame.height);
    output.report_started({encoder.name, frame.width, frame.height});

    bool unused = true;  // the frame that started the stream is still to be encoded
    bool keyframe = true;
    uint64_t last_seq = 0;
    auto last_new = Clock::now();
    // Between pictures: hands over what a late codec finished, then waits a
    // little. False when the session is gone.
    auto idle = [&]() -> Result<bool> {
        auto late = QV_TRY(encoder::take_late_output(encoder));
        if (!output.send(late, size, kSecureDesktopMonitor)) {
            return false;
        }
        std::this_thread::sleep_for(kStreamPoll);
        return true;
    };
    for (;;) {
        if (control.stop.load()) {
            return SecureOutcome::Stopped;
        }
        {
            std::optional<MonitorSwitch> refused;
            {
                std::lock_guard lock(control.pending_switch_mutex);
                refused = std::exchange(control.pending_switch, std::nullopt);
            }
            if (refused) {
                (void)refused->reply.send(fail("Переключение доступно после входа в систему"));
            }
        }
        if (!unused) {
            frame = environment.read_secure_frame();
            const bool waiting =
                frame.state == State::Busy ||
                (frame.state == State::Frame && frame.seq == last_seq) ||
                (frame.state != State::Frame && Clock::now() - last_new < kGoneAfter);
            if (waiting) {
                if (!QV_TRY(idle())) {
                    return SecureOutcome::Stopped;
                }
                continue;
            }
            if (frame.state != State::Frame) {
                log_line(environment.log, LogLevel::Info, kTarget, "экран запроса закрыт");
                return SecureOutcome::Closed;
            }
        }
        unused = false;

        if (frame.width != image.width || frame.height != image.height) {
            control.set_geometry(
                {{0, 0, static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height)},
                 kSecureDesktopMonitor});
            ladder =
                rate::build_resolution_ladder(frame.width, frame.height, applied, now_micros());
            size = even_size(rate::adapt_resolution(quality, frame.width, frame.height, ladder,
                                                    applied, now_micros()));
            encoder = QV_TRY(encoder::find_h264_encoder(
                environment.codecs, kSecureDevice, frame.width, frame.height, size.width,
                size.height, fps, applied, environment.log));
            keyframe = true;
        }
        quality = control.current_quality();
        const rate::Size new_size = even_size(rate::adapt_resolution(
            quality, frame.width, frame.height, ladder, applied, now_micros()));
        if (new_size != size) {
            encoder = QV_TRY(encoder::find_h264_encoder(
                environment.codecs, kSecureDevice, frame.width, frame.height, new_size.width,
                new_size.height, fps, applied, environment.log));
            size = new_size;
            keyframe = true;
        }
        const uint32_t target = control.target_bitrate.load();
        if (target != 0 && target != applied) {
            encoder::set_encoder_bitrate(encoder, target, environment.log);
            applied = target;
        }

        upload(frame, image);
        const uint64_t capture_time = now_micros();
        // The encode time of a secure picture counts from its capture.
        auto units =
            QV_TRY(encoder::encode_frame(encoder, image, capture_time, capture_time, keyframe));
        keyframe = false;
        if (!output.send(units, size, kSecureDesktopMonitor)) {
            return SecureOutcome::Stopped;
        }
        last_seq = frame.seq;
        last_new = Clock::now();
    }
}

}  // namespace quorvane::capture
