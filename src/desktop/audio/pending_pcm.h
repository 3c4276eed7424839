// The interleaved float samples an audio thread holds between its device and its codec,
// with the limits that keep the delay bounded.
#pragma once

#include <cstddef>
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

}  // namespace quorvane::audio
