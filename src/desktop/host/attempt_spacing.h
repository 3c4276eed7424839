// Slowing down password guessing without locking the owner out.
//
// Once 3 wrong passwords have come in since the last successful login, attempts wait 1 s,
// then 2, 4, 8, 16 and at most 32 s, and they are spaced that far apart host-wide, so
// opening many connections at once does not multiply the guessing rate.
//
// Three rules keep the owner able to log in with the right password whatever others do:
// - A wait never exceeds the longest wait the caller allows, which it derives from the
//   deadline a viewer gives its login. An attempt waits at least min(delay, longest wait)
//   and its turn comes at least one delay after the turn reserved before it (the delay
//   counting each turn still waiting as a failure to come); a turn that
//   would come later than the longest wait is not given at all: the caller turns that
//   connection away at once instead of letting it run into the viewer's deadline.
// - Turns are shared fairly between source addresses. A source that sent fewer wrong
//   passwords lately has the better claim, and between equals the one that has wanted a
//   turn for longer (since its last attempt was read). When no turn is left within reach, a
//   connection with the better claim takes over the turn of a waiting connection with a
//   worse one, which is then turned away when that turn comes. The turns themselves stay
//   where they were, so the host-wide rate of attempts is the same; but a guesser asking
//   without pause no longer takes every turn, and the owner, who retries from another
//   address, gets the next one.
// - The failure count decays: one failure is forgiven for every 32 s (the longest delay)
//   that pass without a new one. A guesser who pauses gains nothing over the longest delay,
//   and an owner who comes back later finds the delays gone.
// A turn that is given back before it came (its connection closed) no longer holds up the
// turns after it.
//
// What is kept per source is bounded: a guesser cycling through addresses can push out the
// records of others, but each record it makes costs it a connection.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/clock.h"

namespace quorvane::host {

// The number of wrong passwords from which attempts are slowed down.
inline constexpr uint32_t kSlowedAttemptsFrom = 3;

// The delay from 8 failures on.
inline constexpr std::chrono::seconds kLongestAttemptDelay{32};
// How long it takes, without a new failure, for one failure to be forgiven: the longest
// delay, so pausing never earns a guesser more than one attempt per longest delay.
inline constexpr std::chrono::seconds kFailureDecay = kLongestAttemptDelay;
// How long a source's wrong passwords count against its claim to a turn after its last
// one: far longer than the round of turns many guessing sources share.
inline constexpr std::chrono::minutes kSourceFailureMemory{60};
// How long a source keeps its place among those waiting for a turn without asking again:
// longer than a person takes to try again.
inline constexpr std::chrono::minutes kSourceAskingMemory{2};
// Sources remembered at most.
inline constexpr size_t kMaxAttemptSources = 4096;

// None below 3 failed attempts, else 2^min(failed − 3, 5) seconds.
std::chrono::seconds attempt_delay(uint32_t failed_attempts);

// The longest a connection may wait for its turn when a viewer gives its whole login
// `viewer_deadline`: two thirds of it, leaving the rest for the exchange itself and the
// start of the capture that the viewer waits for within the same deadline.
std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline);

class AttemptSpacing {
  public:
    using Source = asio::ip::address;

    // One connection's reserved turn. Dropped before `take` (the connection went away), it
    // is given back.
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        ~Turn() { give_back(); }
        // How long to wait from the reservation; zero when no turn was needed.
        std::chrono::nanoseconds wait() const { return wait_; }
        // The instant the turn comes, on the spacing's clock.
        MonotonicInstant at() const { return at_; }
        // The turn has come and the password is read now; false when a connection with a
        // better claim took the turn over meanwhile (this one is then turned away).
        [[nodiscard]] bool take();

      private:
        friend class AttemptSpacing;
        Turn(AttemptSpacing* owner, uint64_t id, MonotonicInstant at, std::chrono::nanoseconds wait)
            : owner_(owner), id_(id), at_(at), wait_(wait) {}
        void give_back();
        AttemptSpacing* owner_ = nullptr;
        uint64_t id_ = 0;
        MonotonicInstant at_{};
        std::chrono::nanoseconds wait_{0};
    };

    explicit AttemptSpacing(const MonotonicClock& clock) : clock_(clock) {}
    AttemptSpacing(const AttemptSpacing&) = delete;
    AttemptSpacing& operator=(const AttemptSpacing&) = delete;

    // Wrong passwords since the last successful login, less those forgiven by time.
    uint32_t failed_attempts() const;
    void note_failure(const Source& source);
    // A successful login: no more delays, and nothing held against the source.
    void note_success(const Source& source);

    // The next turn for one connection from `source`, or nothing when it would come later
    // than `longest_wait` from now and no waiting connection has a worse claim. The
    // spacing must outlive the turn.
    std::optional<Turn> reserve_turn(const Source& source, std::chrono::nanoseconds longest_wait);
    // Turns reserved and neither taken nor given back (taken-over ones included: their
    // connections wait to be turned away).
    size_t waiting_turns() const;

  private:
    struct SourceRecord {
        uint32_t failures = 0;
        MonotonicInstant last_failure{};
        // Since when it wants a turn; none once its last attempt was read.
        std::optional<MonotonicInstant> asking_since;
        MonotonicInstant last_asked{};
    };
    // Lower is better: recent failures, then since when it asks (earlier first).
    using Claim = std::pair<uint32_t, MonotonicInstant>;
    struct Waiting {
        MonotonicInstant at;
        Source source;
    };

    // The count with the decay up to `now` applied; the caller holds the lock.
    uint32_t decayed_locked(MonotonicInstant now) const;
    void settle_locked(MonotonicInstant now);
    SourceRecord& record_locked(const Source& source, MonotonicInstant now);
    Claim claim_locked(const Source& source, MonotonicInstant now) const;
    bool forgotten(const SourceRecord& record, MonotonicInstant now) const;

    const MonotonicClock& clock_;
    mutable std::mutex mutex_;
    uint32_t failures_ = 0;
    // From when the decay of the current count runs.
    MonotonicInstant decay_from_{};
    std::map<uint64_t, Waiting> waiting_;
    std::set<uint64_t> taken_over_;
    uint64_t next_id_ = 1;
    std::optional<MonotonicInstant> last_taken_;
    std::map<Source, SourceRecord> sources_;
};

}  // namespace quorvane::host
