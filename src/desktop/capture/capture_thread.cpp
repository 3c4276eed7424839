#include "desktop/capture/capture_thread.h"
#include "common/latency_trace.h"
#include "desktop/capture/sharp_picture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "common/clock.h"
#include "common/runtime/thread.h"
#include "desktop/capture/displays.h"
#include "desktop/capture/secure_desktop.h"
#include "desktop/service/input_permission.h"
#include "desktop/service/service_files.h"
#include "os/linux/known_folders.h"
#include "os/x11/display_x11.h"

namespace quorvane::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::proto::Quality;

constexpr char kTarget[] = "quorvane::host";
constexpr auto kRestartPause = 250ms;
// A session's first capture is tried this often before its start fails: a display server
// that is busy with many clients at once can refuse one for a moment, as it can a running
// capture, which restarts.
constexpr int kStartTries = 3;
constexpr uint64_t kIdleWaitMs = 50;
constexpr uint64_t kMaxFps = 1000000;
// A still screen: once no new picture has come for this long after a change was encoded, the
// unchanged picture is encoded again as a refresh while the picture on the viewer still lacks
// detail. The first picture after a change gets at most a buffer's worth of bits (1.5
// pictures' share), so a large change, the first picture above all, comes out blurred, and the
// lower slice worst; each refresh spends on what is still missing the rate the still screen
// leaves unused. Refreshes are paced by the rate: one falls due once the rate has left six
// pictures' shares unused since the change, and may spend all that is unused, up to those six
// shares. So the picture turns sharp at the pace of the rate, and the change with its
// refreshes sends no more than the rate allows. A refresh's unit may outgrow the 1.5-picture
// buffer, up to what the rate left unused: within that buffer libx264 cannot finish an
// unchanged picture at a low rate (at 1 Mbit/s a still 1600x900 page of text settled at 29 dB;
// with the unused rate, 41 dB within 5 s). Nor can it in many small refreshes: told a
// picture's share, or coming a picture apart, refreshes came out far under what they were
// told, at a quantiser too coarse to add detail, and at the lowest rate, 0.5 Mbit/s, the page
// stayed at 33 dB however long it stood still; six shares, three pictures apart, make it sharp
// in about 7 s.
constexpr uint64_t kStillUs = 50000;
// The fewest picture intervals from one encode to a refresh.
constexpr uint64_t kRefreshSpacing = 3;
// What a picture still lacks is read from the unit that last coded it, whichever its rate:
// a unit coded at the sharp quantiser (os::kSharpQuantiser) or finer that spent less than an
// eighth of what it was told leaves nothing a refresh would add: the codec found little that
// differs from what the viewer shows by more than that quantiser's step, and it was not short
// of bits for any. The picture is as sharp as text needs. Half of what it was told was not
// enough: at 0.5 Mbit/s such a unit came while blocks coded a few steps coarser were still
// left as they were, and the upper half of a page stayed at 37-39 dB. So a caret or a clock that
// changes on a sharp screen is sent as an ordinary picture, which comes out that fine, and no
// refresh follows; a refresh span ends with its first unit that comes out that fine, at any rate
// and however busy the machine. A mark on the unit's size alone did not: refreshes of a sharp
// picture came out above any such mark, and every change of a blinking caret began them over, 14-18
// whole pictures a second for good. A codec that does not say its quantiser: refreshes stop once
// this many in a row came out smaller than an eighth of a picture's share, the encoder finding
// nothing left to send. A few in a row say little: at a low rate the rate control sends runs of
// them while it lowers the quantiser, with the picture still far from sharp. A change that comes
// out that small on a sharp picture (a caret, a clock) starts no refreshes.
constexpr uint32_t kSettledRefreshes = 8;
// A refresh span ends this long after it began, should the picture never turn sharp: on a slow
// machine, or once the bitrate control has cut the rate for a slow viewer, each refresh brings
// less and far more of them are needed. Small changes meanwhile do not make it longer.
constexpr uint64_t kRefreshSpanUs = 30000000;

// The monitor to capture and this session's hold on its duplication.
struct OpenedMonitor {
    DisplayOutput output;
    SessionCapture session;
};

Result<OpenedMonitor> open_monitor(const CaptureEnvironment& environment, uint32_t requested) {
    auto outputs = QV_TRY(enumerate_outputs(*environment.displays));
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const DisplayOutput& output) {
        return requested == 0 || display_number(output.name) == requested;
    });
    if (found == outputs.end()) {
        return fail("Монитор отключён или недоступен");
    }
    auto session = QV_TRY(
        open_shared_capture(*environment.captures, *environment.displays, *found, environment.log));
    return OpenedMonitor{std::move(*found), std::move(session)};
}

uint32_t even_extent(int32_t from, int32_t to) {
    const uint64_t extent = static_cast<uint64_t>(std::llabs(int64_t{to} - int64_t{from}));
    return static_cast<uint32_t>(std::min<uint64_t>(extent, 0xffffffffu) & ~uint64_t{1});
}

// Our converter does not turn pictures; X11 delivers them upright, so only a
// display server that reports a rotated monitor ends up here.
Status check_rotation(os::DisplayRotation rotation) {
    if (rotation != os::DisplayRotation::Identity) {
        return fail("Видеокарта не поддерживает поворот кадров");
    }
    return {};
}

// The ceiling of the bitrate: from the source size in automatic mode, from
// the encode size otherwise.
uint32_t maximum_for(const CaptureConfig& config, const Quality& quality, rate::Size source,
                     rate::Size encode, uint32_t fps) {
    return rate::maximum_bitrate(config.bitrate, quality.is<Quality::Auto>() ? source : encode,
                                 fps);
}

// Answers the taken switch, if any, with `result`; the requester may be gone.
void answer_switch(CaptureThreadState& state, Status result) {
    if (auto taken = std::exchange(state.taken, std::nullopt)) {
        (void)taken->reply.send(std::move(result));
    }
}

// The failure of opening the monitor: a switch requester gets it; otherwise
// the secure desktop is tried before it counts.
Status fall_back(CaptureControl& control, uint32_t fps, CaptureThreadState& state,
                 const CaptureEnvironment& environment, uint32_t requested, Error failure) {
    if (state.taken) {
        return fail(std::move(failure));
    }
    auto secure = capture_secure_desktop(control, fps, state.output, environment);
    if (!secure) {
        return std::unexpected(std::move(secure).error());
    }
    if (*secure == SecureOutcome::Stopped) {
        return {};
    }
    if (requested != 0) {
        state.current_monitor = 0;  // the monitor is gone: the next attempt takes the first
    }
    return fail(std::move(failure));
}

// The frame loop of one desktop capture: waits for pictures, paces the
// encodes, follows quality and bitrate, and hands the units to the session.
struct FrameLoop {
    CaptureControl& control;
    const CaptureConfig& config;
    CaptureThreadState& state;
    const CaptureEnvironment& environment;
    SessionCapture& session;
    encoder::H264Encoder& encoder;
    rate::ResolutionLadder& ladder;
    Quality quality;  // the quality the current size was chosen for
    const rate::Size source;
    rate::Size size;   // the encode size
    uint32_t applied;  // the encoder's bitrate
    const uint32_t fps;
    const uint32_t monitor;
    const uint64_t interval;

    bool ready = false;        // a captured picture waits to be encoded
    bool has_picture = false;  // the session's image holds a picture
    bool first = true;
    uint64_t next_due = 0;
    uint64_t capture_time = 0;
    // Refreshes of a still screen: the held picture is new since its last encode; whether the
    // picture on the viewer still lacks detail and when its refresh span began; when the last
    // encode of a change (or a keyframe) was decided and its picture's number (the units of
    // later pictures of the encoder are refreshes); for a codec that does not say its
    // quantiser, how many small refresh units came out in a row; what the change and its
    // refreshes sent.
    bool changed = false;
    bool lacking = false;
    uint64_t span_from = 0;
    uint64_t settled_from = 0;
    uint64_t change_picture = 0;
    uint32_t small_refreshes = 0;  // in a row
    uint64_t spent_bits = 0;       // by the units of the change and its refreshes
    SharpPicture sharp;            // the picture the viewer has, while it is sharp
    os::PictureArea unencoded;     // where the screen changed since the last encode
    uint64_t last_encoded = 0;     // when the last encode was decided

    // One iteration; true when the capture ends with success (a switch is
    // pending, the session is gone, or the secure desktop was stopped).
    Result<bool> step() {
        if (control.switch_pending()) {
            return true;
        }
        // A late unit must not wait for the next picture, which may never come.
        auto late = QV_TRY(encoder::take_late_output(encoder));
        follow_refreshes(late);
        if (!state.output.send(late, size, monitor)) {
            return true;
        }
        const uint64_t last_sent = state.output.seq;
        const uint64_t acked = control.acked_seq.load();
        const uint64_t in_flight = last_sent > acked ? last_sent - acked : 0;
        const uint64_t limit = control.rtt_us.load() / interval + 2;

        // Waits to the microsecond: a wait cut to whole milliseconds would spin through the
        // last one before a frame falls due.
        // A refresh of a still screen falls due like a waiting picture, once the stillness is
        // long enough.
        uint64_t wait_us = kIdleWaitMs * 1000;
        if (ready || lacking) {
            if (in_flight >= limit || (!ready && !encoder.owed.empty())) {
                wait_us = 1000;
            } else {
                const uint64_t now = now_micros();
                const uint64_t due = ready ? next_due : std::max(next_due, refresh_from());
                wait_us = std::min(wait_us, due > now ? due - now : 0);
            }
        }
        auto next =
            QV_TRY(next_shared_frame(session, Clock::now() + std::chrono::microseconds(wait_us)));

        switch (next.outcome) {
            case SharedFrame::Lost: {
                auto secure =
                    QV_TRY(capture_secure_desktop(control, fps, state.output, environment));
                if (secure == SecureOutcome::Stopped) {
                    return true;
                }
                return fail("экран сменился");
            }
            case SharedFrame::NewImage:
                // A newer picture replaces a waiting one but keeps its time.
                if (!ready) {
                    capture_time = next.present_us;
                }
                unencoded = os::unite(unencoded, next.changed);
                ready = true;
                has_picture = true;
                changed = true;
                break;
            case SharedFrame::NothingNew:
                // The screen stands still: the picture the viewer has, once sharp, is kept for
                // the next small change to be coded alone. Not while the screen keeps
                // changing, where the copy and the comparison would cost every picture.
                if (has_picture && !ready && !lacking && encoder.owed.empty()) {
                    sharp.keep(session.image);
                }
                if (!has_picture || !(control.keyframe.load() || ready || refresh_due())) {
                    return false;
                }
                if (!ready) {
                    capture_time = now_micros();  // a keyframe or a refresh of the held picture
                }
                break;
        }

        // Pacing: one encode per interval, and no more frames in flight than
        // about one round trip holds.
        const uint64_t decided = now_micros();
        ready = true;
        if (in_flight >= limit || decided < next_due) {
            return false;
        }
        if (!QV_TRY(encode(decided))) {
            return true;  // the session is gone
        }
        next_due = next_encode_due(next_due, decided, interval);
        ready = false;
        first = false;
        return false;
    }

    // A refresh waits for the unit of the picture before: what that one sent decides whether
    // another is worth it.
    bool refresh_due() const {
        return lacking && encoder.owed.empty() && now_micros() >= refresh_from();
    }

    // When the next refresh may come: once the screen has been still long enough, once the
    // rate has left as much unused since the change as a refresh may spend, and a few
    // pictures after the encode before.
    uint64_t refresh_from() const {
        const uint64_t most = uint64_t{applied} * os::kMostPictureRateFactor / fps;
        const uint64_t budget_at =
            settled_from + (spent_bits + most) * 1000000 / std::max<uint64_t>(applied, 1);
        return std::max(
            {settled_from + kStillUs, budget_at, last_encoded + interval * kRefreshSpacing});
    }

    // Whether refreshes go on, from the units of the change and its refreshes among `units`,
    // whichever encode they came out of: each says what the picture still lacks.
    void follow_refreshes(const std::vector<encoder::EncoderOutput>& units) {
        const uint64_t now = now_micros();
        const uint64_t eighth_share = uint64_t{applied} / fps / 8;
        for (const auto& unit : units) {
            if (unit.picture < change_picture) {
                continue;  // a late unit of a picture before the change
            }
            const uint64_t bits = uint64_t{unit.data.size()} * 8;
            spent_bits += bits;
            const bool refresh = unit.picture > change_picture;
            const bool small = bits < eighth_share;
            bool lacks = true;
            if (unit.quantiser >= 0) {
                lacks = unit.quantiser > os::kSharpQuantiser || bits > unit.told_bits / 8;
            } else if (refresh) {
                small_refreshes = small ? small_refreshes + 1 : 0;
                lacks = small_refreshes < kSettledRefreshes;
            } else {
                small_refreshes = 0;
                lacks = lacking || !small;
            }
            // A span begins when a sharp picture turns unsharp, and again with a large change.
            if (lacks && (!lacking || (!refresh && !small))) {
                span_from = now;
            }
            lacking = lacks;
        }
        lacking = lacking && now < span_from + kRefreshSpanUs;
        if (lacking) {
            sharp.forget();
        }
    }

    // A refresh decided at `now` may spend what the rate left unused since the change: the
    // rate's share of the time since then less what the change and its refreshes sent. More
    // than a picture's share when refreshes come late or the encoder spent less than it was
    // given; the encoder keeps the unit near one share of the rate it is told, within two.
    uint32_t refresh_bitrate(uint64_t now) const {
        const uint64_t since = now > settled_from ? now - settled_from : 0;
        const uint64_t allowed = uint64_t{applied} * since / 1000000;
        const uint64_t unused = allowed > spent_bits ? allowed - spent_bits : 0;
        return static_cast<uint32_t>(std::clamp(unused * fps, uint64_t{applied},
                                                uint64_t{applied} * os::kMostPictureRateFactor));
    }

    // Encodes the held picture; false when the session is gone.
    Result<bool> encode(uint64_t now) {
        const uint32_t target = control.target_bitrate.load();
        if (target != applied) {
            encoder::set_encoder_bitrate(encoder, target, environment.log);
            applied = target;
        }
        const Quality wanted = control.current_quality();
        const rate::Size new_size =
            rate::adapt_resolution(wanted, source.width, source.height, ladder, applied, now);
        const bool resized = new_size != size;
        if (resized) {
            log_line(environment.log, LogLevel::Info, kTarget,
                     fmt::format("видео {}x{} → {}x{} ({:.1f} Мбит/с)", size.width, size.height,
                                 new_size.width, new_size.height, applied / 1000000.0));
            encoder = QV_TRY(encoder::find_h264_encoder(
                environment.codecs, session.adapter_name, session.width, session.height,
                new_size.width, new_size.height, fps, applied, environment.log));
            QV_TRY(check_rotation(session.rotation));
        }
        if (new_size != size || wanted != quality) {
            std::lock_guard lock(control.bitrate_mutex);
            if (control.bitrate) {
                control.bitrate->set_max_bitrate(
                    maximum_for(config, wanted, source, new_size, fps));
            }
        }
        size = new_size;
        quality = wanted;

        // The first encode after a start is a keyframe anyway and leaves a
        // pending request for the next one.
        const bool keyframe = first ? true : control.keyframe.exchange(false);
        // A new encoder (a new size) starts its pictures over: its first is no refresh.
        const bool refresh = !changed && !keyframe && !resized;
        if (refresh) {
            encoder::set_picture_bitrate(encoder, refresh_bitrate(now));
        } else if (keyframe || resized || lacking) {
            sharp.forget();
        } else if (const auto area = sharp.small_change(session.image, unencoded)) {
            // A small change on a picture the viewer has sharp is coded alone; the rest of the
            // picture is left as the viewer has it.
            if (!encoder::set_picture_focus(encoder, *area)) {
                sharp.forget();
            }
        } else {
            sharp.forget();
        }
        changed = false;
        unencoded = {};
        last_encoded = now;
        const uint64_t encode_start = now_micros();
        latency::mark(capture_time, latency::Stage::EncodeStart);
        auto units = QV_TRY(
            encoder::encode_frame(encoder, session.image, capture_time, encode_start, keyframe));
        if (!refresh) {
            spent_bits = 0;
            settled_from = now;
            change_picture = encoder.pictures;
        }
        follow_refreshes(units);
        return state.output.send(units, size, monitor);
    }
};

}  // namespace

CaptureEnvironment process_capture_environment() {
    CaptureEnvironment environment;
    environment.displays = &os::system_display_server();
    environment.captures = &process_shared_captures();
    environment.codecs = encoder::libav_codecs();
    environment.read_secure_frame = [] {
        return os::read_secure_frame(os::machine_runtime_folder());
    };
    environment.service_installed = [] { return service::service_installed(); };
    environment.secure_desktop_refused = [] { return service::secure_screen_in_front(); };
    environment.request_input_permission = [] { service::request_input_permission(); };
    return environment;
}

void CaptureOutput::report_started(CaptureStarted started) {
    if (auto reply = std::exchange(start, std::nullopt)) {
        (void)reply->send(std::move(started));
    }
}

bool CaptureOutput::send(std::vector<encoder::EncoderOutput>& units, rate::Size size,
                         uint32_t monitor) {
    for (auto& unit : units) {
        latency::mark(unit.capture_us, latency::Stage::Encoded);
        seq += 1;
        const uint64_t now = now_micros();
        const uint64_t spent = now > unit.since_us ? now - unit.since_us : 0;
        EncodedFrame frame{
            .data = std::move(unit.data),
            .seq = seq,
            .capture_us = unit.capture_us,
            .encode_us = static_cast<uint32_t>(
                std::min<uint64_t>(spent, std::numeric_limits<uint32_t>::max())),
            .width = size.width,
            .height = size.height,
            .size = 0,
            .monitor = monitor,
            .keyframe = unit.keyframe,
        };
        frame.size = static_cast<uint32_t>(frame.data.size());
        if (!frames.blocking_send(std::move(frame))) {
            return false;
        }
    }
    return true;
}

Status capture_and_encode(CaptureControl& control, const CaptureConfig& config,
                          CaptureThreadState& state, const CaptureEnvironment& environment) {
    const uint32_t fps = static_cast<uint32_t>(std::clamp<uint64_t>(config.fps, 1, kMaxFps));
    const uint32_t requested = state.taken ? state.taken->monitor : state.current_monitor;
    auto opened = open_monitor(environment, requested);
    if (!opened) {
        return fall_back(control, fps, state, environment, requested, std::move(opened).error());
    }
    const DisplayOutput& output = opened->output;
    SessionCapture& session = opened->session;

    const rate::Size source{even_extent(output.rect.left, output.rect.right),
                            even_extent(output.rect.top, output.rect.bottom)};
    const uint32_t monitor = display_number(output.name);

    Quality quality = control.current_quality();
    const uint32_t configured =
        rate::configured_bitrate(config.bitrate, source.width, source.height, fps);
    const uint32_t start = rate::start_bitrate(configured);
    auto ladder = rate::build_resolution_ladder(source.width, source.height, start, now_micros());
    rate::Size size =
        rate::adapt_resolution(quality, source.width, source.height, ladder, start, now_micros());

    uint32_t applied = 0;
    {
        const uint32_t maximum = maximum_for(config, quality, source, size, fps);
        applied = std::min(maximum, start);
        std::lock_guard lock(control.bitrate_mutex);
        control.bitrate.emplace(applied, maximum, now_micros());
    }
    control.target_bitrate.store(applied);

    auto encoder = QV_TRY(encoder::find_h264_encoder(environment.codecs, session.adapter_name,
                                                     session.width, session.height, size.width,
                                                     size.height, fps, applied, environment.log));
    QV_TRY(check_rotation(session.rotation));

    state.current_monitor = monitor;
    control.set_geometry({output.rect, monitor});
    answer_switch(state, {});
    state.output.report_started({encoder.name, source.width, source.height});

    const uint64_t interval = 1000000 / fps;
    if (control.stop.load()) {
        return {};
    }
    FrameLoop loop{control, config, state, environment, session, encoder, ladder,
                   quality, source, size,  applied,     fps,     monitor, interval};
    for (;;) {
        const bool done = QV_TRY(loop.step());
        if (done || control.stop.load()) {
            return {};
        }
    }
}

void capture_thread_main(std::shared_ptr<CaptureControl> control, FrameSender frames,
                         StartReply start, CaptureConfig config, CaptureEnvironment environment) {
    CaptureThreadState state{{std::move(frames), std::move(start)}};
    int failed_starts = 0;
    while (!control->stop.load()) {
        {
            std::lock_guard lock(control->pending_switch_mutex);
            state.taken = std::exchange(control->pending_switch, std::nullopt);
        }
        if (state.taken && state.taken->reply.is_closed()) {
            state.taken.reset();  // nobody waits for this switch any more
        }

        auto result = capture_and_encode(*control, config, state, environment);
        if (!result) {
            if (state.taken) {
                answer_switch(state, std::unexpected(std::move(result).error()));
                continue;  // capture the current monitor again
            }
            if (state.output.start && ++failed_starts >= kStartTries) {
                (void)state.output.start->send(std::unexpected(std::move(result).error()));
                return;
            }
            log_line(environment.log, LogLevel::Info, kTarget,
                     fmt::format("захват перезапускается: {}", result.error().full()));
            std::this_thread::sleep_for(kRestartPause);
            continue;
        }

        std::lock_guard lock(control->pending_switch_mutex);
        state.taken.reset();
        if (!control->pending_switch) {
            break;
        }
    }
    // Leaving drops the unused start reply and the frame sender: the session
    // sees its one-shot or its channel close.
}

std::thread start_capture_thread(std::shared_ptr<CaptureControl> control, FrameSender frames,
                                 StartReply start, CaptureConfig config,
                                 CaptureEnvironment environment) {
    return spawn_thread("capture", [control = std::move(control), frames = std::move(frames),
                                    start = std::move(start), config,
                                    environment = std::move(environment)]() mutable {
        capture_thread_main(std::move(control), std::move(frames), std::move(start), config,
                            std::move(environment));
    });
}

}  // namespace quorvane::capture
