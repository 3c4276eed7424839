// Picture size and bitrate control of the host's video: a ladder of encode
// sizes for one source size and a delay-based bitrate controller. Both are
// plain single-threaded state machines on microsecond times of the monotonic
// clock; the capture loop and the host session serialise their use.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "proto/quality_text.h"
#include "proto/session_records.h"

namespace quorvane::rate {

// The picture-size policy the viewer asked for.
using quorvane::proto::Quality;

// Heights a viewer may ask for are kept within these bounds on the host, so a
// request never reaches capture as a zero or absurd picture size.
inline constexpr uint32_t kMinRequestedHeight = quorvane::proto::kMinQualityHeight;
inline constexpr uint32_t kMaxRequestedHeight = quorvane::proto::kMaxQualityHeight;
Quality clamp_requested_quality(Quality quality);

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Bits per second a picture of this size needs: w × h × 2, within u32.
uint32_t need_of(Size size);

struct ResolutionLadder {
    std::optional<uint64_t> down_since;
    std::optional<uint64_t> up_since;
    std::vector<Size> rungs;  // the source size first, then strictly decreasing heights
    size_t current = 0;
    uint64_t last_change = 0;
};

ResolutionLadder build_resolution_ladder(uint32_t source_width, uint32_t source_height,
                                         uint32_t start_bitrate, uint64_t now);

// The encode size for the next picture. Only `Auto` reads or moves the ladder.
Size adapt_resolution(const Quality& quality, uint32_t source_width, uint32_t source_height,
                      ResolutionLadder& ladder, uint32_t bitrate, uint64_t now);

struct BitrateChange {
    bool changed = false;
    uint32_t bitrate = 0;
    friend bool operator==(const BitrateChange&, const BitrateChange&) = default;
};

class BitrateController {
  public:
    static constexpr size_t kMaxSent = 1024;
    static constexpr uint32_t kMinBitrate = 500000;

    // `clock` must outlive the controller.
    BitrateController(uint32_t bitrate, uint32_t maximum, uint64_t now,
                      const MonotonicClock& clock = system_monotonic_clock());

    // A frame was handed to the network.
    void on_frame_sent(uint64_t seq, uint64_t now);
    // The viewer acknowledged `acked`; reads the clock itself.
    BitrateChange on_frame_ack(uint64_t acked);

    uint32_t bitrate() const { return bitrate_; }
    uint32_t max_bitrate() const { return max_bitrate_; }
    // The capture loop lowers the ceiling when the encode size or quality
    // changes; the bitrate follows it down.
    void set_max_bitrate(uint32_t maximum);
    size_t pending() const { return sent_.size(); }

  private:
    std::deque<std::pair<uint64_t, uint64_t>> sent_;  // (seq, send time)
    uint64_t min_delay_;
    uint64_t prev_min_delay_;
    uint64_t window_start_;
    uint64_t last_eval_;
    uint64_t delay_sum_ = 0;
    uint64_t delay_count_ = 0;
    uint64_t delay_max_ = 0;
    uint64_t last_cut_ = 0;
    uint64_t last_raise_;
    uint32_t bitrate_;
    uint32_t max_bitrate_;
    const MonotonicClock* clock_;
};

// Bitrates the capture loop derives at each capture start.
// The host's default: width × height × fps × 0.1, kept within 3 to 80 Mbit/s.
uint32_t default_bitrate(uint32_t width, uint32_t height, uint32_t fps);
// The configured bitrate, or the default for the source size.
uint32_t configured_bitrate(std::optional<uint32_t> configured, uint32_t width, uint32_t height,
                            uint32_t fps);
// Half the configured bitrate, at least 500 kbit/s.
uint32_t start_bitrate(uint32_t configured);
// The ceiling of raises: the configured bitrate or the default for `size`,
// at least 500 kbit/s. `size` is the source size in `Auto` mode and the
// encode size otherwise.
uint32_t maximum_bitrate(std::optional<uint32_t> configured, Size size, uint32_t fps);

}  // namespace quorvane::rate
