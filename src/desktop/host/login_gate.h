// The gate in front of the password: which connections that have not logged in the host
// serves, and when each may try a password.
//
// Places. At most 16 connections are served at once before they have logged in; each holds
// a place from the moment it is accepted until its password exchange has ended. A place is
// owed while its connection tries, or has asked for its attempt and can still meet it within
// what a viewer waits; an owed place is never given to a connection of another address. When
// all are taken, of the addresses holding more than the newcomer's, the one holding the most
// gives up its oldest place that is not owed (one that has not asked yet, or can no longer be
// served), so stalled logins never keep a new address out; failing that, the newcomer takes
// the place of an older one of its own address that can no longer be served, or is turned
// away. An address whose connection gave its place to another address's takes no other
// address's place for a while: otherwise connections that never ask, coming back at once,
// would take each other's places, and the owner's, faster than any viewer sends its guess.
// A connection that asked keeps its place against everyone for as long as it can still get
// its turn.
//
// Attempts. Once 3 wrong passwords have come in (host-wide, or from one address), attempts
// are slowed down by the delays 1, 2, 4, 8, 16 and 32 s:
// - From one address, an attempt begins at least the delay of that address's wrong passwords
//   after the one before it ended, as from one connection retrying; or a delay after one of
//   its connections asked, each connection that asked allowing one attempt, as each would
//   try by itself after its delay. A connection cut off unserved thus leaves its attempt to
//   the next connections of its address, and an address whose connections wait gets its
//   turns as often as their delays allow, never more than connections asked. Host-wide,
//   attempts begin at least the delay of all wrong passwords apart, but no more than 2 s.
//   Attempts under way count as wrong passwords to come, so that connections opened at once
//   do not outrun the delays. The host-wide rate of guesses thus stays at one per 2 s
//   whatever the number of addresses and connections.
// - No connection waits longer than a viewer does (two thirds of its login deadline): a
//   connection that could not try within that wait stays in its place but is passed over,
//   and is turned away once another connection of its address tries or a newcomer needs
//   its place.
// - A connection asks for its attempt (its first `next`) once its viewer has sent its guess;
//   one that has not yet done so waits for no turn and holds none up, however long ago it
//   came or however far its exchange went. Its address asks from that moment, not from when
//   it first came.
// - Within one address, the turn goes to one of the connections waiting when it comes,
//   drawn at random: connections of one address cannot be told apart, so the owner behind a
//   guesser's address gets the share of the turns its connections have of those waiting,
//   whatever order they came in and however the guesser times its own. Between addresses,
//   the one that has asked for longest since its last attempt tries first; an address
//   remembers that while it retries, and forgets it with its attempt, so an address that
//   takes attempts and gives them back gains nothing over one that asked later.
// - Wrong passwords count until a successful login, which forgives all of them host-wide and
//   those of its address. Of the addresses remembered, those without wrong passwords make
//   room first; an address whose record must go leaves its count in one of a fixed number
//   of buckets, which an address of that bucket starts from, so no number of other
//   addresses makes the gate forget a guesser.
// The gate decides nothing by timers of its own: a waiting connection asks it again when
// its instant comes or when anything changed.
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/runtime/watch.h"

namespace quorvane::host {

inline constexpr size_t kMaxUnauthenticated = 16;
// The number of wrong passwords from which attempts are slowed down.
inline constexpr uint32_t kSlowedAttemptsFrom = 3;
// The delay from 8 failures on.
inline constexpr std::chrono::seconds kLongestAttemptDelay{32};
// Host-wide attempts come at most this far apart: with the delays of each address, guessing
// stays hopeless (one-time passwords have 31^6 values) and the owner waits little.
inline constexpr std::chrono::seconds kLongestHostWideSpacing{2};
// How long an address keeps its place among those asking while it has no connection waiting:
// longer than a person takes to try again.
inline constexpr std::chrono::minutes kSourceAskingMemory{2};
// How long an address whose connection gave its place to another address's takes no other
// address's place: longer than a login lasts, so connections that never ask cannot chase each
// other's places at the speed of a handshake.
inline constexpr std::chrono::seconds kDisplacedPause{30};
// Addresses remembered one by one at most (beyond them, a count per bucket of addresses).
inline constexpr size_t kMaxAttemptSources = 4096;

// None below 3 failed attempts, else 2^min(failed − 3, 5) seconds.
std::chrono::seconds attempt_delay(uint32_t failed_attempts);

// The longest a connection may wait for its attempt when a viewer gives its whole login
// `viewer_deadline`: two thirds of it, leaving the rest for the exchange itself and the
// start of the capture that the viewer waits for within the same deadline.
std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline);

class LoginGate {
    struct Shared;

  public:
    using Source = asio::ip::address;

    // What a waiting connection does now.
    struct Decision {
        enum class Kind {
            // Read the password now.
            Try,
            // Ask again at `until` or when the gate changes.
            Wait,
            // A later connection of its address tried: this one goes.
            TurnedAway,
        };
        Kind kind = Kind::Wait;
        MonotonicInstant until{};
    };

    // One connection's place, held until released or dropped.
    class Pass {
      public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass() { release(); }
        // Whether this connection may try its password now (see above); `longest_wait` is how
        // long a viewer waits. Once it says Try, the attempt counts until release.
        Decision next(std::chrono::nanoseconds longest_wait);
        // Changes of the gate, to wait on between two calls of `next`.
        WatchReceiver<uint64_t>& changes() { return changes_; }
        void release();

      private:
        friend class LoginGate;
        Pass(std::shared_ptr<Shared> shared, uint64_t id, WatchReceiver<uint64_t> changes)
            : shared_(std::move(shared)), id_(id), changes_(std::move(changes)) {}
        std::shared_ptr<Shared> shared_;
        uint64_t id_ = 0;
        WatchReceiver<uint64_t> changes_;
    };

    // `seed` makes the draws of turns repeatable, for replays; none takes one unknown to all.
    explicit LoginGate(const MonotonicClock& clock, size_t places = kMaxUnauthenticated,
                       std::optional<uint64_t> seed = std::nullopt);
    LoginGate(const LoginGate&) = delete;
    LoginGate& operator=(const LoginGate&) = delete;

    // A place for a connection from `source`, or nothing. `give_up` is called (without any
    // lock held) when the connection must give its place to another's; `longest_wait` is how
    // long a viewer waits for its attempt.
    std::optional<Pass> enter(const Source& source, std::function<void()> give_up,
                              std::chrono::nanoseconds longest_wait);

    // Wrong passwords since the last successful login.
    uint32_t failed_attempts() const;
    void note_failure(const Source& source);
    // A successful login: no more delays, and nothing held against its address.
    void note_success(const Source& source);

    size_t in_use() const;
    size_t in_use_by(const Source& source) const;
    // Places whose connection has asked for its attempt and waits for it.
    size_t waiting() const;
    // Of those, the ones that have nothing to do until the clock moves: they were told to wait,
    // nothing changed since, and their instant has not come.
    size_t resting() const;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quorvane::host
