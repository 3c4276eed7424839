// The interleaved float samples an audio thread holds between its device and its codec,
// with the limits that keep the delay bounded, and the bookkeeping of packet numbers that
// tells the playback side which packets never came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::audio {

class PendingPcm {
  public:
    size_t floats() const { return samples_.size() - start_; }
    size_t bytes() const { return floats() * sizeof(float); }
    std::span<const float> view() const { return {samples_.data() + start_, floats()}; }

    // Where a device read appends its samples.
    std::vector<float>& tail() {
        compact();
        return samples_;
    }
    void append(std::span<const float> samples);
    // Drops the oldest `count` floats (all when fewer are held).
    void drop_front(size_t count);
    void clear();

    // Capture side: after a stall, keeps only the newest 60 ms by dropping whole 20 ms
    // frames from the front while more than 60 ms are held.
    void trim_after_stall();
    // Playback side: decoded sound is added after anything over 60 ms was thrown away, so
    // the delay never exceeds 60 ms plus one frame.
    void append_decoded(std::span<const float> samples);
    // Playback side: pads with silence up to `count` floats.
    void pad_with_silence(size_t count);

  private:
    void compact();
    std::vector<float> samples_;
    size_t start_ = 0;
};

// How many frames of concealment stand in for packets missing before `seq`. Packets are
// numbered from 1 by each capture thread and come in order; a number at or below the last
// one starts a new run. At most kMaxConcealedFrames are made for one gap: a longer gap is
// a pause, and silence serves it better than an invented sound.
class SequenceGaps {
  public:
    static constexpr uint64_t kMaxConcealedFrames = 2;
    uint64_t missing_before(uint64_t seq);

  private:
    std::optional<uint64_t> last_;
};

}  // namespace quorvane::audio
