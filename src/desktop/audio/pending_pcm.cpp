/*
 * Holds queued samples as a vector plus a read offset: dropping part of the queue only moves
 * start_, and the consumed part is erased later, when samples are added.
 */
#include "desktop/audio/pending_pcm.h"

#include <algorithm>

#include "desktop/audio/audio_types.h"

namespace quorvane::audio {

void PendingPcm::append(std::span<const float> samples) {
    compact();
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void PendingPcm::drop_front(size_t count) {
    start_ += std::min(count, floats());
    if (start_ == samples_.size()) {
        clear();
    }
}

void PendingPcm::clear() {
    samples_.clear();
    start_ = 0;
}

void PendingPcm::trim_after_stall() {
    while (floats() > kPendingLimitFloats) {
        drop_front(kFrameFloats);
    }
}

void PendingPcm::append_decoded(std::span<const float> samples) {
    // The check comes before the append, so a backlog exactly at the limit is kept whole and the
    // new samples still go on top of it.
    if (floats() > kPendingLimitFloats) {
        clear();
    }
    append(samples);
}

void PendingPcm::pad_with_silence(size_t count) {
    if (floats() < count) {
        compact();
        samples_.resize(samples_.size() + (count - floats()), 0.0F);
    }
}

void PendingPcm::compact() {
    if (start_ > 0) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<long>(start_));
        start_ = 0;
    }
}

}  // namespace quorvane::audio
