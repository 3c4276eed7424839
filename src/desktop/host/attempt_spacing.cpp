/*
 * Schedules password attempts across the whole host by handing out reserved instants. A connection
 * calls reserve_turn, waits until the turn's instant, calls take and, if that gives true, reports
 * the outcome through note_failure or note_success, which sets the delays of later reservations. A
 * Turn holds just an id into the shared maps and a pointer back to its owner; dropping it untaken
 * frees its place. One mutex guards the counts, turns and source records, and the helpers ending
 * in _locked expect it to be held.
 */
#include "desktop/host/attempt_spacing.h"

#include <algorithm>
#include <utility>

namespace quorvane::host {

std::chrono::seconds attempt_delay(uint32_t failed_attempts) {
    if (failed_attempts < kSlowedAttemptsFrom) {
        return std::chrono::seconds(0);
    }
    // The early return keeps the subtraction from wrapping, and the cap bounds the shift: 5
    // failures give exponent 2 and 4 s, 20 failures give exponent 5 and 32 s.
    const uint32_t exponent = std::min<uint32_t>(failed_attempts - kSlowedAttemptsFrom, 5);
    return std::chrono::seconds(int64_t{1} << exponent);
}

std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline) {
    // Multiplying first keeps the rounding loss below one nanosecond; a 30 s deadline gives 20 s.
    return viewer_deadline * 2 / 3;
}

// The source must lose its owner, or its destructor would give back the turn just moved. It would
// also lock the mutex again inside reserve_turn, where the returned temporary dies with the lock
// still held.
AttemptSpacing::Turn::Turn(Turn&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(other.id_),
      at_(other.at_),
      wait_(other.wait_) {}

AttemptSpacing::Turn& AttemptSpacing::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // The turn held so far is released first, or its entry would stay in waiting_ and push
        // back later reservations.
        give_back();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
        at_ = other.at_;
        wait_ = other.wait_;
    }
    return *this;
}

// Does not look at the clock: the caller must have waited until at(). Clearing the owner first
// leaves the destructor nothing to give back, so only the first call's result has meaning.
bool AttemptSpacing::Turn::take() {
    auto* owner = std::exchange(owner_, nullptr);
    if (owner == nullptr) {
        // No turn was needed.
        return true;
    }
    std::lock_guard lock(owner->mutex_);
    auto found = owner->waiting_.find(id_);
    // An id gone from waiting_ means reserve_turn passed this place to another connection.
    if (found == owner->waiting_.end()) {
        owner->taken_over_.erase(id_);
        return false;
    }
    // Turns may be taken out of order, so the maximum keeps this instant from moving backwards.
    owner->last_taken_ = owner->last_taken_ ? std::max(*owner->last_taken_, at_) : at_;
    if (auto source = owner->sources_.find(found->second.source); source != owner->sources_.end()) {
        source->second.asking_since.reset();
    }
    owner->waiting_.erase(found);
    return true;
}

void AttemptSpacing::Turn::give_back() {
    if (auto* owner = std::exchange(owner_, nullptr)) {
        std::lock_guard lock(owner->mutex_);
        owner->waiting_.erase(id_);
        owner->taken_over_.erase(id_);
    }
}

uint32_t AttemptSpacing::decayed_locked(MonotonicInstant now) const {
    if (failures_ == 0 || now <= decay_from_) {
        return failures_;
    }
    // Whole periods only: 5 failures after 70 s give 70 / 32 = 2 forgiven, so 3 remain. The
    // comparison is made in 64 bits, before narrowing, so a long pause cannot wrap.
    const auto forgiven = static_cast<uint64_t>((now - decay_from_) / kFailureDecay);
    return forgiven >= failures_ ? 0 : failures_ - static_cast<uint32_t>(forgiven);
}

void AttemptSpacing::settle_locked(MonotonicInstant now) {
    const uint32_t remaining = decayed_locked(now);
    if (remaining != failures_) {
        // Moves on by the periods used up, not to now, so the remainder still counts: after 70 s
        // it advances 64 s and 6 s carry over.
        decay_from_ += kFailureDecay * (failures_ - remaining);
        failures_ = remaining;
    }
}

// Uses the same limits as claim_locked, so erasing a forgotten record leaves its source's claim
// unchanged: both ways it is no failures, asking since now.
bool AttemptSpacing::forgotten(const SourceRecord& record, MonotonicInstant now) const {
    const bool failed_lately =
        record.failures > 0 && now - record.last_failure < kSourceFailureMemory;
    const bool asking = record.asking_since && now - record.last_asked < kSourceAskingMemory;
    return !failed_lately && !asking;
}

AttemptSpacing::SourceRecord& AttemptSpacing::record_locked(const Source& source,
                                                            MonotonicInstant now) {
    if (auto found = sources_.find(source); found != sources_.end()) {
        return found->second;
    }
    if (sources_.size() >= kMaxAttemptSources) {
        std::erase_if(sources_, [&](const auto& entry) { return forgotten(entry.second, now); });
    }
    if (sources_.size() >= kMaxAttemptSources) {
        // All still count: the one heard of least lately goes.
        auto stalest =
            std::min_element(sources_.begin(), sources_.end(), [](const auto& a, const auto& b) {
                return std::max(a.second.last_failure, a.second.last_asked) <
                       std::max(b.second.last_failure, b.second.last_asked);
            });
        sources_.erase(stalest);
    }
    return sources_[source];
}

AttemptSpacing::Claim AttemptSpacing::claim_locked(const Source& source,
                                                   MonotonicInstant now) const {
    auto found = sources_.find(source);
    if (found == sources_.end()) {
        return {0, now};
    }
    const SourceRecord& record = found->second;
    const uint32_t failures =
        now - record.last_failure < kSourceFailureMemory ? record.failures : 0;
    const bool asking = record.asking_since && now - record.last_asked < kSourceAskingMemory;
    return {failures, asking ? *record.asking_since : now};
}

uint32_t AttemptSpacing::failed_attempts() const {
    std::lock_guard lock(mutex_);
    return decayed_locked(clock_.now());
}

void AttemptSpacing::note_failure(const Source& source) {
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    // Settling must come before the decay restarts below, or forgiveness already earned would be
    // lost: a count of 5 after 70 s becomes 3, then 4.
    settle_locked(now);
    if (failures_ < UINT32_MAX) {
        ++failures_;
    }
    decay_from_ = now;
    SourceRecord& record = record_locked(source, now);
    // A source's own count does not shrink step by step; it drops to zero once a full memory span
    // has passed since its last failure.
    if (now - record.last_failure >= kSourceFailureMemory) {
        record.failures = 0;
    }
    if (record.failures < UINT32_MAX) {
        ++record.failures;
    }
    record.last_failure = now;
}

void AttemptSpacing::note_success(const Source& source) {
    std::lock_guard lock(mutex_);
    // The count is cleared for the whole host, but only this source's record goes; turns already
    // reserved keep their instants.
    failures_ = 0;
    sources_.erase(source);
}

std::optional<AttemptSpacing::Turn> AttemptSpacing::reserve_turn(
    const Source& source, std::chrono::nanoseconds longest_wait) {
    const MonotonicInstant now = clock_.now();
    std::lock_guard lock(mutex_);
    settle_locked(now);
    if (attempt_delay(failures_).count() == 0) {
        return Turn{};
    }
    // Every turn already waiting may end in one more failure: the new one comes as long
    // after the last as the count would then ask for, so turns queued while the count is
    // still low do not outrun the delays.
    const auto pending = static_cast<uint32_t>(std::min<size_t>(waiting_.size(), UINT32_MAX));
    const std::chrono::nanoseconds delay =
        attempt_delay(failures_ > UINT32_MAX - pending ? UINT32_MAX : failures_ + pending);
    {
        SourceRecord& record = record_locked(source, now);
        // Retries within the memory span keep the first asking time, even when they end without a
        // turn, so a persistent source gains seniority.
        if (!record.asking_since || now - record.last_asked >= kSourceAskingMemory) {
            record.asking_since = now;
        }
        record.last_asked = now;
    }
    MonotonicInstant at = now + std::min(delay, longest_wait);
    std::optional<MonotonicInstant> latest = last_taken_;
    for (const auto& [id, waiting] : waiting_) {
        latest = latest ? std::max(*latest, waiting.at) : waiting.at;
    }
    if (latest) {
        // With 3 failures and no earlier turn, three reservations made at once with a long enough
        // limit get delays of 1, 2 and 4 s and come at 1, 3 and 7 s.
        at = std::max(at, *latest + delay);
    }
    const uint64_t id = next_id_++;
    if (at - now <= longest_wait) {
        waiting_.emplace(id, Waiting{at, source});
        return Turn(this, id, at, at - now);
    }
    // No turn within reach: the waiting connection with the worst claim, if it is worse
    // than this one's, hands its turn over.
    const Claim claim = claim_locked(source, now);
    auto worst = waiting_.end();
    // Starting from the caller's own claim means that only a strictly worse one is displaced; on a
    // tie the holder keeps its turn.
    Claim worst_claim = claim;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        // A turn that has come is being taken.
        if (it->second.at <= now) {
            continue;
        }
        const Claim held = claim_locked(it->second.source, now);
        if (held > worst_claim) {
            worst = it;
            worst_claim = held;
        }
    }
    if (worst == waiting_.end()) {
        return std::nullopt;
    }
    at = worst->second.at;
    // The old id is remembered so that waiting_turns still counts its connection until take or
    // give_back removes it. Instant and id are read before the erase, which invalidates the
    // iterator.
    taken_over_.insert(worst->first);
    waiting_.erase(worst);
    waiting_.emplace(id, Waiting{at, source});
    return Turn(this, id, at, at - now);
}

size_t AttemptSpacing::waiting_turns() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + taken_over_.size();
}

}  // namespace quorvane::host
