// Slowing down password guessing without locking the owner out.
//
// Once 3 wrong passwords have come in since the last successful login, attempts wait 1 s,
// then 2, 4, 8, 16 and at most 32 s, and they are spaced that far apart host-wide, so
// opening many connections at once does not multiply the guessing rate.
//
// Two rules keep the owner able to log in with the right password whatever others did:
// - A wait never exceeds the longest wait the caller allows, which it derives from the
//   deadline a viewer gives its login. An attempt waits at least min(delay, longest wait)
//   and its turn comes at least one delay after the turn reserved before it; a turn that
//   would come later than the longest wait is not given at all: the caller turns that
//   connection away at once instead of letting it run into the viewer's deadline.
// - The failure count decays: one failure is forgiven for every 32 s (the longest delay)
//   that pass without a new one. A guesser who pauses gains nothing over the longest delay,
//   and an owner who comes back later finds the delays gone.
// A turn that is given back before it came (its connection closed) no longer holds up the
// turns after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "common/clock.h"

namespace quorvane::host {

// The number of wrong passwords from which attempts are slowed down.
inline constexpr uint32_t kSlowedAttemptsFrom = 3;

// The delay from 8 failures on.
inline constexpr std::chrono::seconds kLongestAttemptDelay{32};
// How long it takes, without a new failure, for one failure to be forgiven: the longest
// delay, so pausing never earns a guesser more than one attempt per longest delay.
inline constexpr std::chrono::seconds kFailureDecay = kLongestAttemptDelay;

// None below 3 failed attempts, else 2^min(failed − 3, 5) seconds.
std::chrono::seconds attempt_delay(uint32_t failed_attempts);

// The longest a connection may wait for its turn when a viewer gives its whole login
// `viewer_deadline`: two thirds of it, leaving the rest for the exchange itself and the
// start of the capture that the viewer waits for within the same deadline.
std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline);

class AttemptSpacing {
  public:
    // One connection's reserved turn. Dropped before `take` (the connection went away), it
    // is given back.
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { give_back(); }
        // How long to wait from now; zero when no turn was needed.
        std::chrono::nanoseconds wait() const { return wait_; }
        // The turn has come and the password is read now.
        void take();

      private:
        friend class AttemptSpacing;
        Turn(AttemptSpacing* owner, MonotonicInstant at, std::chrono::nanoseconds wait)
            : owner_(owner), at_(at), wait_(wait) {}
        void give_back();
        AttemptSpacing* owner_ = nullptr;
        MonotonicInstant at_{};
        std::chrono::nanoseconds wait_{0};
    };

    explicit AttemptSpacing(const MonotonicClock& clock) : clock_(clock) {}
    AttemptSpacing(const AttemptSpacing&) = delete;
    AttemptSpacing& operator=(const AttemptSpacing&) = delete;

    // Wrong passwords since the last successful login, less those forgiven by time.
    uint32_t failed_attempts() const;
    void note_failure();
    // A successful login: no more delays.
    void note_success();

    // The next turn for one connection, or nothing when it would come later than
    // `longest_wait` from now. The spacing must outlive the turn.
    std::optional<Turn> reserve_turn(std::chrono::nanoseconds longest_wait);
    // Turns reserved and neither taken nor given back.
    size_t waiting_turns() const;

  private:
    // The count with the decay up to `now` applied; the caller holds the lock.
    uint32_t decayed_locked(MonotonicInstant now) const;
    void settle_locked(MonotonicInstant now);

    const MonotonicClock& clock_;
    mutable std::mutex mutex_;
    uint32_t failures_ = 0;
    // From when the decay of the current count runs.
    MonotonicInstant decay_from_{};
    std::multiset<MonotonicInstant> waiting_;
    std::optional<MonotonicInstant> last_taken_;
};

}  // namespace quorvane::host
