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
// Attempts. Once 3 wrong passwords have come in from one address, its attempts are slowed
// down by the delays 1, 2, 4, 8, 16 and 32 s:
// - From one address, an attempt begins at least the delay of that address's wrong passwords
//   after the one before it ended, however many connections it opens: its connections share
//   one schedule, as one connection retrying would, and nothing a connection asked for is kept
//   once it is gone. Attempts under way count as wrong passwords to come, so that connections
//   opened at once do not outrun the delays.
// - Host-wide, attempts draw on a budget of 100 that grows back by one every 2 s: a crowd of
//   addresses each guessing once goes through quickly, and however many addresses guess, no
//   more than 100 + 150 attempts begin in any 300 s, one per 2 s in the long run.
// - A viewer's device that has logged in here before, proved by its identity proof (which no
//   other device can make), is served on a schedule of its own instead of its address's: a
//   guesser behind the owner's address does not make the owner wait its delays. The last 64
//   such devices are remembered; only a successful login teaches the gate a device.
// - No connection waits longer than a viewer does (two thirds of its login deadline): a
//   connection that could not try within that wait stays in its place but is passed over,
//   and is turned away once another connection of its address tries or a newcomer needs
//   its place.
// - A connection asks for its attempt (its first `next`) once its viewer has sent its guess;
//   one that has not yet done so waits for no turn and holds none up, however long ago it
//   came or however far its exchange went. Its address asks from that moment, not from when
//   it first came.
// - Within one address, the turn goes to one of the connections waiting when it comes,
//   drawn at random. Between addresses (and known devices), the one that has asked for
//   longest since its last attempt tries first; an address remembers that while it retries,
//   and forgets it with its attempt, so an address that takes attempts and gives them back
//   gains nothing over one that asked later.
// - Wrong passwords count until a successful login, which forgives those of its address (or
//   of its known device). Of the addresses remembered, those without wrong passwords make
//   room first; an address whose record must go leaves its count in one of a fixed number
//   of buckets, which an address of that bucket starts from, so no number of other
//   addresses makes the gate forget a guesser.
// Turns for places. A newcomer turned away for want of a place, from an address that holds
// none, is remembered in the order it came. A place that an attempt gave back is then kept for
// the first address remembered for a few seconds, before any address that holds places
// already, so that addresses get places in turn and a crowd that comes back faster than a
// person does cannot take every freed place. Only a place an attempt gave back is kept: one
// given back unused, and one kept that its address let lapse, go to whoever comes, so
// addresses that only knock can neither keep places empty nor pass one from each to the next.
// An address that let a place kept for it lapse is not remembered in line for a while.
// Known devices before places. A connection that finds no place may still show its login
// frame, in one of a few places of its own and for a short while; when they are all taken the
// oldest gives way to a newcomer, but not to an address that lost one of these lately (what it
// lost of the other places does not count). An address holds one of them, and one whose
// viewer showed no known device there does not come back to show one for a while, as each
// costs the host an exchange. An address a known device last logged in from is its owner's
// (a NAT it may share with a guesser): it holds two, a third connection of it takes the place
// of its oldest, and what its other connections showed never pauses it, so the device is
// seen whatever they do. A viewer whose identity proof names a device that logged in here
// before then takes a place from a connection that has proved no such device and is not
// trying (a kept place first), and its attempts go before those of addresses. A proof is
// checked against this connection's own TLS session, so none can be replayed; any other
// connection is turned away as it would have been.
// Proof checks. A proof that names a device that logged in here is always checked, from
// whatever address and however many forged ones came before it: a device's public key is no
// secret (its PC announces it on its own network), so any count of failed checks that decided
// whether to check would be a count a neighbour on the owner's address could spend, and the
// device would then be what a stranger is. A proof naming any other key costs the host
// nothing but a look-up. The checks are bounded by counts instead: one per login frame, which
// comes only from a connection holding a place or a place to show it (16 each), after a
// handshake and the host's half of two password exchanges, which cost it more than the check.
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
#include <string>

#include "common/clock.h"
#include "common/runtime/watch.h"

namespace quorvane::host {

inline constexpr size_t kMaxUnauthenticated = 16;
// The number of wrong passwords from which attempts are slowed down.
inline constexpr uint32_t kSlowedAttemptsFrom = 3;
// The delay from 8 failures on.
inline constexpr std::chrono::seconds kLongestAttemptDelay{32};
// Host-wide attempts: a budget of this many, which grows back by one every
// `kHostWideRefill`. A crowd guessing once per address goes through at once, so the owner
// behind it waits little; in the long run guesses stay at one per 2 s, which keeps guessing
// hopeless (one-time passwords have 31^6 values).
inline constexpr size_t kHostWideBurst = 100;
inline constexpr std::chrono::seconds kHostWideRefill{2};
// Hence at most this many attempts, and wrong passwords, begin in any 300 s.
inline constexpr size_t kMostAttemptsIn300s =
    kHostWideBurst + static_cast<size_t>(std::chrono::seconds(300) / kHostWideRefill);
// How long a freed place is kept for an address turned away for want of one: longer than a
// person or a viewer takes to try again.
inline constexpr std::chrono::seconds kPlaceKeptFor{6};
// How long an address that let a place kept for it lapse is not remembered in line: it cannot
// be served again in turn before those who come.
inline constexpr std::chrono::seconds kSkippedPlacePause{30};
// Connections without a place that may show their login frame at once, and for how long:
// longer than a viewer takes to send it on a busy host.
inline constexpr size_t kMaxProving = 16;
// Of them, what an address a known device last logged in from holds at most.
inline constexpr size_t kMaxProvingPerAddress = 2;
inline constexpr std::chrono::seconds kProvingFor{3};
// How long an address turned away for want of a place stays in line without coming back.
inline constexpr std::chrono::seconds kInLineFor{10};
// Addresses kept in line at most.
inline constexpr size_t kMaxAddressesInLine = 1024;
// Devices that logged in here remembered at most.
inline constexpr size_t kMaxKnownDevices = 64;
// How long an address keeps its place among those asking while it has no connection waiting:
// longer than a person takes to try again.
inline constexpr std::chrono::minutes kSourceAskingMemory{2};
// How long an address whose connection gave its place to another address's takes no other
// address's place: longer than a login lasts, so connections that never ask cannot chase each
// other's places at the speed of a handshake.
// The same pause keeps an address that showed no known device, or lost its place for showing
// a frame, from showing one again (an address a known device last logged in from only from
// taking another address's).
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
        // The device this connection's viewer proved (64 hex digits of its key), before it
        // asks: a device that logged in here before is served on its own schedule.
        void prove_device(const std::string& device);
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

    // A place of its own for a connection without a place, while its viewer shows its login
    // frame; held until released or dropped.
    class Proving {
      public:
        Proving() = default;
        Proving(Proving&& other) noexcept = default;
        Proving& operator=(Proving&& other) noexcept;
        ~Proving() { release(); }
        void release();

      private:
        friend class LoginGate;
        Proving(std::shared_ptr<Shared> shared, uint64_t id)
            : shared_(std::move(shared)), id_(id) {}
        std::shared_ptr<Shared> shared_;
        uint64_t id_ = 0;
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

    // A place to show its login frame for a connection from `source` that found none, or
    // nothing; `give_up` is called (without any lock held) when a newcomer needs it.
    std::optional<Proving> enter_to_prove(const Source& source, std::function<void()> give_up);
    // A place instead of `proving` for a connection whose viewer proved `device`, if it logged
    // in here before: kept for another, or taken from a connection that proved no known device
    // and is not trying (whose `give_up` is called). Nothing for any other device.
    std::optional<Pass> enter_known(Proving& proving, const std::string& device,
                                    std::function<void()> give_up);

    // Whether a proof naming `device` is worth checking: it names a device that logged in
    // here. Nothing any connection did before makes it not worth checking.
    bool knows_device(const std::string& device) const;

    // Wrong passwords since the last successful login.
    uint32_t failed_attempts() const;
    // A wrong password from `source`, whose viewer proved `device` if any: counted against
    // the device if it logged in here before, else against the address.
    void note_failure(const Source& source, const std::optional<std::string>& device = {});
    // A successful login: nothing held against its address (or its known device) any more,
    // and a proved device is known from now on.
    void note_success(const Source& source, const std::optional<std::string>& device = {});

    size_t in_use() const;
    // Places kept for addresses in line, and whether one is kept for `source`.
    size_t kept() const;
    bool keeps_place_for(const Source& source) const;
    size_t proving() const;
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
