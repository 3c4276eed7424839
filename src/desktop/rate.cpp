/*
 * Chooses the encode size and the bitrate of the video from the measured delay of acknowledged
 * frames. Sent frames are queued with their times, and an acknowledgement turns one into a delay
 * sample that may cut or raise the bitrate. In automatic mode that bitrate, passed in by the
 * caller, moves the picture along a ladder of sizes, one rung at a time and only after the wish to
 * move has lasted. The ladder must be built before it is adapted, since adapting indexes its
 * rungs.
 */
#include "desktop/rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::rate {
namespace {

constexpr uint64_t kDownWait = 2000000;
constexpr uint64_t kUpWait = 5000000;
constexpr uint64_t kMoveGuard = 4000000;
constexpr uint64_t kWindow = 5000000;
constexpr uint64_t kEvalPeriod = 200000;
constexpr uint64_t kSpreadLimit = 120000;
constexpr uint64_t kQueueingLimit = 40000;
constexpr uint64_t kQueueingCalm = 15000;
constexpr uint64_t kCutSpacing = 300000;
constexpr uint64_t kRaiseAfterCut = 2000000;
constexpr uint64_t kRaiseSpacing = 500000;
constexpr uint32_t kTargetHeights[] = {1440, 1080, 900, 720, 540, 360};

// A floating product limited to the u32 range and truncated.
uint32_t to_u32(double value) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

// A `then` later than `now` gives 0 instead of wrapping round to a huge interval.
uint64_t since(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

uint32_t even(uint64_t value) {
    return static_cast<uint32_t>(value & ~uint64_t{1});
}

}  // namespace

Quality clamp_requested_quality(Quality quality) {
    if (auto* max_height = quality.get<Quality::MaxHeight>()) {
        max_height->height =
            std::clamp(max_height->height, kMinRequestedHeight, kMaxRequestedHeight);
    }
    return quality;
}

uint32_t need_of(Size size) {
    return to_u32(static_cast<double>(size.width) * static_cast<double>(size.height) * 2.0);
}

// Starts on the largest rung whose need fits the start bitrate. For 1920×1080 at 3000000 the
// source needs 4147200, too much, while 1600×900 needs 2880000, so the start is rung 1.
ResolutionLadder build_resolution_ladder(uint32_t source_width, uint32_t source_height,
                                         uint32_t start_bitrate, uint64_t now) {
    ResolutionLadder ladder;
    ladder.rungs.push_back({source_width, source_height});
    for (uint32_t target : kTargetHeights) {
        Size candidate{source_width, source_height};
        if (source_height > target) {
            candidate = {even(uint64_t{source_width} * target / source_height), target};
        }
        // Targets at or above the source height yield the source itself, which is already the
        // first rung; this test keeps it from being added again.
        if (candidate.height < ladder.rungs.back().height) {
            ladder.rungs.push_back(candidate);
        }
    }
    // The smallest rung stands when none fits the start bitrate.
    ladder.current = ladder.rungs.size() - 1;
    for (size_t i = 0; i < ladder.rungs.size(); ++i) {
        if (need_of(ladder.rungs[i]) <= start_bitrate) {
            ladder.current = i;
            break;
        }
    }
    ladder.last_change = now;
    return ladder;
}

Size adapt_resolution(const Quality& quality, uint32_t source_width, uint32_t source_height,
                      ResolutionLadder& ladder, uint32_t bitrate, uint64_t now) {
    const Size source{source_width, source_height};
    if (quality.is<Quality::Original>()) {
        return source;
    }
    if (const auto* max_height = quality.get<Quality::MaxHeight>()) {
        const uint32_t h = max_height->height;
        if (h >= source_height) {
            return source;
        }
        // The width follows the source's proportions and both sides are rounded down to even:
        // 1920×1080 limited to 721 gives 1281 by 721, hence 1280×720.
        return {even(uint64_t{h} * source_width / source_height), even(h)};
    }

    // Taken once, before either move. After a step down in this call the old guard still applies
    // below, but the cleared `up_since` starts again at `now`, so no step up can follow at once.
    const uint64_t guard = since(now, ladder.last_change);
    const size_t i = ladder.current;
    // Together with the 1.25 for going up this leaves a gap that stops flapping. A 1920×1080 rung
    // needs 4147200: it is left below 3110400 and entered again only above 5184000.
    const bool down_wanted =
        static_cast<double>(need_of(ladder.rungs[i])) * 0.75 > static_cast<double>(bitrate) &&
        i + 1 < ladder.rungs.size();
    if (down_wanted) {
        if (!ladder.down_since) {
            ladder.down_since = now;
        }
        if (guard >= kMoveGuard && since(now, *ladder.down_since) >= kDownWait) {
            ladder.current = i + 1;
            ladder.last_change = now;
            ladder.down_since.reset();
            ladder.up_since.reset();
        }
    } else {
        // One call without the wish restarts the wait, so the low bitrate has to last without a
        // break.
        ladder.down_since.reset();
    }

    if (ladder.current > 0) {
        const bool up_wanted =
            static_cast<double>(bitrate) >
            static_cast<double>(need_of(ladder.rungs[ladder.current - 1])) * 1.25;
        if (up_wanted) {
            if (!ladder.up_since) {
                ladder.up_since = now;
            }
            if (guard >= kMoveGuard && since(now, *ladder.up_since) >= kUpWait) {
                ladder.current -= 1;
                ladder.last_change = now;
                ladder.down_since.reset();
                ladder.up_since.reset();
            }
        } else {
            ladder.up_since.reset();
        }
    }
    return ladder.rungs[ladder.current];
}

BitrateController::BitrateController(uint32_t bitrate, uint32_t maximum, uint64_t now,
                                     const MonotonicClock& clock)
    : min_delay_(std::numeric_limits<uint64_t>::max()),
      prev_min_delay_(std::numeric_limits<uint64_t>::max()),
      window_start_(now),
      last_eval_(now),
      last_raise_(now),
      bitrate_(bitrate),
      max_bitrate_(maximum),
      clock_(&clock) {}

// Sequence numbers must be added in rising order, because acknowledgements are matched from the
// front. When the queue is full the oldest entry goes, and its acknowledgement then gives no
// sample.
void BitrateController::on_frame_sent(uint64_t seq, uint64_t now) {
    if (sent_.size() >= kMaxSent) {
        sent_.pop_front();
    }
    sent_.emplace_back(seq, now);
}

BitrateChange BitrateController::on_frame_ack(uint64_t acked) {
    const uint64_t now = clock_->now_micros();
    std::optional<uint64_t> sample;
    // An acknowledgement also settles every older frame, but only the exact match gives a delay.
    // With 5, 6 and 7 queued, acknowledging 6 drops 5 and 6 and measures 6.
    while (!sent_.empty() && sent_.front().first <= acked) {
        if (sent_.front().first == acked) {
            sample = since(now, sent_.front().second);
        }
        sent_.pop_front();
    }
    if (!sample) {
        return {false, bitrate_};
    }
    const uint64_t delay = *sample;

    if (since(now, window_start_) <= kWindow) {
        min_delay_ = std::min(min_delay_, delay);
    } else {
        // Keeping the previous window's minimum beside the new one means a window that opens
        // during congestion does not lose the uncongested base at once.
        prev_min_delay_ = min_delay_;
        window_start_ = now;
        min_delay_ = delay;
    }
    const uint64_t base = std::min(prev_min_delay_, min_delay_);

    delay_sum_ += delay;
    delay_count_ += 1;
    delay_max_ = std::max(delay_max_, delay);

    if (since(now, last_eval_) < kEvalPeriod) {
        return {false, bitrate_};
    }
    // The count is at least 1 here, as this call has just added its own sample.
    const uint64_t average = delay_sum_ / delay_count_;
    const uint64_t queueing = since(average, base);
    const uint64_t spread = since(delay_max_, base);
    last_eval_ = now;
    delay_sum_ = 0;
    delay_count_ = 0;
    delay_max_ = 0;

    const uint32_t old = bitrate_;
    // The cut is tested first, so congestion wins over a raise. The spread catches a single late
    // frame, the average a lasting queue.
    if ((spread > kSpreadLimit || queueing > kQueueingLimit) &&
        since(now, last_cut_) > kCutSpacing) {
        // From 600000 the product is about 420000, so the floor gives 500000; a further cut there
        // reports no change.
        bitrate_ = std::max(kMinBitrate, to_u32(static_cast<double>(old) * 0.7));
        last_cut_ = now;
        return {bitrate_ != old, bitrate_};
    }
    // Average queueing from the calm bound up to the cut limit changes nothing, so the bitrate
    // rests between the two.
    if (queueing < kQueueingCalm && since(now, last_cut_) > kRaiseAfterCut &&
        since(now, last_raise_) > kRaiseSpacing) {
        bitrate_ = std::min(max_bitrate_, to_u32(static_cast<double>(old) * 1.1));
        last_raise_ = now;
        return {bitrate_ != old, bitrate_};
    }
    return {false, bitrate_};
}

void BitrateController::set_max_bitrate(uint32_t maximum) {
    max_bitrate_ = maximum;
    // A higher ceiling leaves the bitrate where it is; later raises climb towards it.
    bitrate_ = std::min(bitrate_, max_bitrate_);
}

uint32_t default_bitrate(uint32_t width, uint32_t height, uint32_t fps) {
    // The cast makes the whole product floating, so it cannot wrap in 32 bits. 1920×1080 at 30
    // gives about 6220800, while 640×360 at 30 gives 691200 and is lifted to 3000000.
    double value = static_cast<double>(width) * height * fps * 0.1;
    return to_u32(std::clamp(value, 3000000.0, 80000000.0));
}

uint32_t configured_bitrate(std::optional<uint32_t> configured, uint32_t width, uint32_t height,
                            uint32_t fps) {
    return configured ? *configured : default_bitrate(width, height, fps);
}

uint32_t start_bitrate(uint32_t configured) {
    return std::max(configured / 2, BitrateController::kMinBitrate);
}

uint32_t maximum_bitrate(std::optional<uint32_t> configured, Size size, uint32_t fps) {
    return std::max(BitrateController::kMinBitrate,
                    configured_bitrate(configured, size.width, size.height, fps));
}

}  // namespace quorvane::rate
