#include "desktop/host/attempt_spacing.h"

#include <algorithm>
#include <utility>

namespace quorvane::host {

std::chrono::seconds attempt_delay(uint32_t failed_attempts) {
    if (failed_attempts < kSlowedAttemptsFrom) {
        return std::chrono::seconds(0);
    }
    const uint32_t exponent = std::min<uint32_t>(failed_attempts - kSlowedAttemptsFrom, 5);
    return std::chrono::seconds(int64_t{1} << exponent);
}

std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline) {
    return viewer_deadline * 2 / 3;
}

AttemptSpacing::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), at_(other.at_), wait_(other.wait_) {}

AttemptSpacing::Turn& AttemptSpacing::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        give_back();
        owner_ = std::exchange(other.owner_, nullptr);
        at_ = other.at_;
        wait_ = other.wait_;
    }
    return *this;
}

void AttemptSpacing::Turn::take() {
    if (auto* owner = std::exchange(owner_, nullptr)) {
        std::lock_guard lock(owner->mutex_);
        owner->waiting_.erase(owner->waiting_.find(at_));
        owner->last_taken_ = owner->last_taken_ ? std::max(*owner->last_taken_, at_) : at_;
    }
}

void AttemptSpacing::Turn::give_back() {
    if (auto* owner = std::exchange(owner_, nullptr)) {
        std::lock_guard lock(owner->mutex_);
        owner->waiting_.erase(owner->waiting_.find(at_));
    }
}

uint32_t AttemptSpacing::decayed_locked(MonotonicInstant now) const {
    if (failures_ == 0 || now <= decay_from_) {
        return failures_;
    }
    const auto forgiven = static_cast<uint64_t>((now - decay_from_) / kFailureDecay);
    return forgiven >= failures_ ? 0 : failures_ - static_cast<uint32_t>(forgiven);
}

void AttemptSpacing::settle_locked(MonotonicInstant now) {
    const uint32_t remaining = decayed_locked(now);
    if (remaining != failures_) {
        decay_from_ += kFailureDecay * (failures_ - remaining);
        failures_ = remaining;
    }
}

uint32_t AttemptSpacing::failed_attempts() const {
    std::lock_guard lock(mutex_);
    return decayed_locked(clock_.now());
}

void AttemptSpacing::note_failure() {
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    settle_locked(now);
    if (failures_ < UINT32_MAX) {
        ++failures_;
    }
    decay_from_ = now;
}

void AttemptSpacing::note_success() {
    std::lock_guard lock(mutex_);
    failures_ = 0;
}

std::optional<AttemptSpacing::Turn> AttemptSpacing::reserve_turn(
    std::chrono::nanoseconds longest_wait) {
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    settle_locked(now);
    const std::chrono::nanoseconds delay = attempt_delay(failures_);
    if (delay.count() == 0) {
        return Turn{};
    }
    MonotonicInstant at = now + std::min(delay, longest_wait);
    std::optional<MonotonicInstant> latest = last_taken_;
    if (!waiting_.empty()) {
        latest = latest ? std::max(*latest, *waiting_.rbegin()) : *waiting_.rbegin();
    }
    if (latest) {
        at = std::max(at, *latest + delay);
    }
    if (at - now > longest_wait) {
        return std::nullopt;
    }
    waiting_.insert(at);
    return Turn(this, at, at - now);
}

size_t AttemptSpacing::waiting_turns() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace quorvane::host
