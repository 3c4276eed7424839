// What the login gate's parts share: the connections in their places, what is remembered of
// addresses and known devices, the host-wide budget, the line and the places for showing a
// frame, all under one lock. Only the gate's own files include it.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/host/login_gate.h"

namespace quorvane::host {
namespace login_gate_detail {

using Source = LoginGate::Source;
// Whose schedule a connection's attempts follow: its address's, or its known device's.
using Claimant = std::variant<Source, std::string>;

inline uint32_t saturating_increment(uint32_t count) {
    return count < UINT32_MAX ? count + 1 : count;
}

struct Entry {
    Source source;
    MonotonicInstant arrived;
    // It has asked for its attempt (its viewer has said all it says before one).
    bool asking = false;
    // Its attempt has begun: it counts as a wrong password to come until released.
    bool trying = false;
    bool turned_away = false;
    // A device that logged in here before, proved by this connection's viewer.
    std::optional<std::string> device;
    std::function<void()> give_up;
    // Its last answer was to wait until then, given the gate as it was at that version.
    MonotonicInstant wake_at{};
    uint64_t seen_version = 0;
};

inline Claimant claimant_of(const Entry& entry) {
    return entry.device ? Claimant(*entry.device) : Claimant(entry.source);
}

struct SourceRecord {
    uint32_t failures = 0;
    std::optional<MonotonicInstant> last_attempt;
    // The connection drawn for the address's turn that has come.
    std::optional<uint64_t> drawn;
    // Since when it wants an attempt; none once it had one.
    std::optional<MonotonicInstant> asking_since;
    // When one of its connections last came or went.
    MonotonicInstant last_seen{};
    // When one of its connections last had to give its place to another address's.
    std::optional<MonotonicInstant> displaced;
    // When a place kept for it lapsed unused.
    std::optional<MonotonicInstant> skipped_place;
    // When one of its connections last had to give its place for showing a frame to another.
    std::optional<MonotonicInstant> displaced_from_proving;
    // When one of its connections last showed no known device there.
    std::optional<MonotonicInstant> proved_nothing;
};

// What is kept of an address whose record had to make room: the most wrong passwords and the
// latest attempt of the addresses folded into the same bucket. An address that meets its bucket
// again starts from there, so a guesser gains nothing by bringing thousands of others.
struct CoarseRecord {
    uint32_t failures = 0;
    std::optional<MonotonicInstant> last_attempt;
};
inline constexpr size_t kCoarseBuckets = 1024;

inline uint32_t saturating_add(uint32_t a, size_t b) {
    return b >= UINT32_MAX - a ? UINT32_MAX : a + static_cast<uint32_t>(b);
}

inline constexpr MonotonicInstant kNever = MonotonicInstant::max();

}  // namespace login_gate_detail

using namespace login_gate_detail;

struct LoginGate::Shared {
    Shared(const MonotonicClock& clock, size_t places, uint64_t seed)
        : clock(clock),
          places(places),
          changed(make_watch<uint64_t>(0).first),
          coarse(kCoarseBuckets),
          bucket_seed(static_cast<size_t>(seed)),
          random(seed) {}

    const MonotonicClock& clock;
    const size_t places;
    mutable std::mutex mutex;
    // In the order they came.
    std::map<uint64_t, Entry> entries;
    uint64_t next_id = 1;
    // Of addresses and known devices.
    std::map<Claimant, SourceRecord> sources;
    uint32_t failures = 0;
    // The host-wide budget holds as many attempts as `kHostWideRefill`s have passed since
    // then, up to `kHostWideBurst`; none: full.
    std::optional<MonotonicInstant> budget_from;
    // Addresses turned away for want of a place, in the order they came, with when they last
    // were; and places kept for the first of them until then.
    std::deque<std::pair<Source, MonotonicInstant>> in_line;
    std::vector<std::pair<Source, MonotonicInstant>> kept_places;
    // Free places that an attempt gave back, not yet kept for anyone in line: only these are
    // kept. A place given back unused, or kept and let lapse, goes to whoever comes.
    size_t places_for_line = 0;
    // Connections without a place that show their login frame, in the order they came.
    struct ProvingEntry {
        Source source;
        std::function<void()> give_up;
    };
    std::map<uint64_t, ProvingEntry> proving;
    // Devices that logged in here, the latest last, with the address each last logged in from.
    struct KnownDevice {
        std::string device;
        Source from;
    };
    std::vector<KnownDevice> known_devices;
    WatchSender<uint64_t> changed;
    uint64_t version = 0;
    std::vector<CoarseRecord> coarse;
    // Unknown to peers, so that nobody picks the bucket of an address they want slowed down.
    const size_t bucket_seed;
    // Draws the connection that takes an address's turn; unknown to peers, so that no timing
    // of theirs wins it.
    std::mt19937_64 random;

    void notify_locked() { changed.send_replace(++version); }

    CoarseRecord& bucket_locked(const Claimant& claimant);
    size_t trying_locked(const Claimant& of) const;
    // The host-wide budget is empty until then.
    MonotonicInstant budget_start_locked(MonotonicInstant now) const;
    // When the next attempt may begin host-wide: once the budget holds one.
    MonotonicInstant host_ready_locked(MonotonicInstant now) const;
    void spend_budget_locked(MonotonicInstant now);
    // A claimant may try the delay of its wrong passwords (and attempts under way) after its
    // attempt before ended, as one connection retrying would, however many it has.
    MonotonicInstant source_ready_locked(const Claimant& claimant, MonotonicInstant now) const;
    static bool waits_for_turn(const Entry& e, MonotonicInstant now,
                               std::chrono::nanoseconds longest_wait);
    // The connections of `claimant` that wait for a turn, in the order they came.
    std::vector<const std::pair<const uint64_t, Entry>*> candidates_locked(
        const Claimant& claimant, MonotonicInstant now,
        std::chrono::nanoseconds longest_wait) const;
    // The connection of `source` that takes the address's turn once it has come: drawn among
    // all that wait for one, so that each has the same chance whenever it came, and kept
    // until it tries or stops waiting.
    uint64_t drawn_locked(const Claimant& claimant, MonotonicInstant now,
                          std::chrono::nanoseconds longest_wait);
    // Lower goes first: a known device before addresses (its own schedule bounds its
    // attempts, and only the device can prove itself), then asking for longer, then the
    // connection that came first.
    std::tuple<bool, MonotonicInstant, uint64_t> claim_locked(
        const std::pair<const uint64_t, Entry>& of, MonotonicInstant now) const;
    SourceRecord& record_locked(const Claimant& claimant, MonotonicInstant now);
    // Forgets what no longer counts. If every record still counts, those heard of least lately
    // among those without a connection here make room, an eighth of the bound at once so that
    // a stream of new addresses does not search all records for each: those without wrong
    // passwords first, then those whose count goes into its bucket.
    void forget_sources_locked(MonotonicInstant now);
    // Whether a place may go to another connection: it is owed no turn. A connection trying
    // holds its attempt; one that asked holds its turn while it can still meet it. One that has
    // not asked yet, one passed over or turned away, and one whose address may not try again
    // before its wait is over hold nothing a viewer still waits for.
    bool givable_locked(const Entry& entry, MonotonicInstant now,
                        std::chrono::nanoseconds longest_wait) const;
    bool holds_place_locked(const Source& source) const;
    // Keeps each free place an attempt gave back for the first address in line, and lets go
    // of what lapsed: a place kept and not taken is free for whoever comes, and costs its
    // address its turns in line for a while.
    void keep_places_locked(MonotonicInstant now);
    // A newcomer from `source` found no place: it waits in line if its address holds none.
    void line_up_locked(const Source& source, MonotonicInstant now);
    bool is_known_locked(const std::string& device) const;
    // Whether a known device last logged in from `source`: its owner may be behind it.
    bool is_device_address_locked(const Source& source) const;
    // Gives `source` a place of its own from now on, for a connection that has not asked yet.
    uint64_t admit_locked(const Source& source, MonotonicInstant now,
                          std::function<void()> give_up);
    // Whether a connection of `source` had to give its place (of `kind`) to another address's
    // lately.
    bool displaced_lately_locked(
        const Source& source, MonotonicInstant now,
        std::optional<MonotonicInstant> SourceRecord::*kind = &SourceRecord::displaced) const;
    // The place a connection from `source` takes when all are taken; none when it must go.
    std::optional<uint64_t> place_to_free_locked(const Source& source, MonotonicInstant now,
                                                 std::chrono::nanoseconds longest_wait) const;
};

}  // namespace quorvane::host
