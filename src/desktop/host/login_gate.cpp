#include "desktop/host/login_gate.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::host {
namespace {

using Source = LoginGate::Source;
// Whose schedule a connection's attempts follow: its address's, or its known device's.
using Claimant = std::variant<Source, std::string>;

uint32_t saturating_increment(uint32_t count) {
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

Claimant claimant_of(const Entry& entry) {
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
    // Its checks of proofs naming a known device that are under way or proved nothing, within
    // the last `kDisplacedPause`.
    std::vector<MonotonicInstant> proof_checks;
};

// What is kept of an address whose record had to make room: the most wrong passwords and the
// latest attempt of the addresses folded into the same bucket. An address that meets its bucket
// again starts from there, so a guesser gains nothing by bringing thousands of others.
struct CoarseRecord {
    uint32_t failures = 0;
    std::optional<MonotonicInstant> last_attempt;
};
constexpr size_t kCoarseBuckets = 1024;

uint32_t saturating_add(uint32_t a, size_t b) {
    return b >= UINT32_MAX - a ? UINT32_MAX : a + static_cast<uint32_t>(b);
}

constexpr MonotonicInstant kNever = MonotonicInstant::max();

}  // namespace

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

    CoarseRecord& bucket_locked(const Claimant& claimant) {
        return coarse[(std::hash<Claimant>()(claimant) ^ bucket_seed) % coarse.size()];
    }

    void notify_locked() { changed.send_replace(++version); }

    size_t trying_locked(const Claimant& of) const {
        return static_cast<size_t>(std::count_if(
            entries.begin(), entries.end(),
            [&](const auto& e) { return e.second.trying && claimant_of(e.second) == of; }));
    }

    // The host-wide budget is empty until then.
    MonotonicInstant budget_start_locked(MonotonicInstant now) const {
        const MonotonicInstant full = now - kHostWideRefill * static_cast<int64_t>(kHostWideBurst);
        return budget_from ? std::max(*budget_from, full) : full;
    }
    // When the next attempt may begin host-wide: once the budget holds one.
    MonotonicInstant host_ready_locked(MonotonicInstant now) const {
        return std::max(now, budget_start_locked(now) + kHostWideRefill);
    }
    void spend_budget_locked(MonotonicInstant now) {
        budget_from = budget_start_locked(now) + kHostWideRefill;
    }
    // A claimant may try the delay of its wrong passwords (and attempts under way) after its
    // attempt before ended, as one connection retrying would, however many it has.
    MonotonicInstant source_ready_locked(const Claimant& claimant, MonotonicInstant now) const {
        const auto found = sources.find(claimant);
        if (found == sources.end() || !found->second.last_attempt) {
            return now;
        }
        const SourceRecord& record = found->second;
        const uint32_t count = saturating_add(record.failures, trying_locked(claimant));
        return *record.last_attempt + attempt_delay(count);
    }

    static bool waits_for_turn(const Entry& e, MonotonicInstant now,
                               std::chrono::nanoseconds longest_wait) {
        return e.asking && !e.trying && !e.turned_away && now - e.arrived <= longest_wait;
    }

    // The connections of `claimant` that wait for a turn, in the order they came.
    std::vector<const std::pair<const uint64_t, Entry>*> candidates_locked(
        const Claimant& claimant, MonotonicInstant now,
        std::chrono::nanoseconds longest_wait) const {
        std::vector<const std::pair<const uint64_t, Entry>*> found;
        for (const auto& entry : entries) {
            if (claimant_of(entry.second) == claimant &&
                waits_for_turn(entry.second, now, longest_wait)) {
                found.push_back(&entry);
            }
        }
        return found;
    }

    // The connection of `source` that takes the address's turn once it has come: drawn among
    // all that wait for one, so that each has the same chance whenever it came, and kept
    // until it tries or stops waiting.
    uint64_t drawn_locked(const Claimant& claimant, MonotonicInstant now,
                          std::chrono::nanoseconds longest_wait) {
        SourceRecord& record = record_locked(claimant, now);
        if (record.drawn) {
            const auto found = entries.find(*record.drawn);
            if (found != entries.end() && waits_for_turn(found->second, now, longest_wait)) {
                return *record.drawn;
            }
        }
        const auto waiting = candidates_locked(claimant, now, longest_wait);
        std::uniform_int_distribution<size_t> pick(0, waiting.size() - 1);
        record.drawn = waiting[pick(random)]->first;
        notify_locked();
        return *record.drawn;
    }

    // Lower goes first: a known device before addresses (its own schedule bounds its
    // attempts, and only the device can prove itself), then asking for longer, then the
    // connection that came first.
    std::tuple<bool, MonotonicInstant, uint64_t> claim_locked(
        const std::pair<const uint64_t, Entry>& of, MonotonicInstant now) const {
        const auto found = sources.find(claimant_of(of.second));
        const MonotonicInstant since = found != sources.end() && found->second.asking_since
                                           ? *found->second.asking_since
                                           : now;
        return {!of.second.device.has_value(), since, of.first};
    }

    SourceRecord& record_locked(const Claimant& claimant, MonotonicInstant now) {
        if (auto found = sources.find(claimant); found != sources.end()) {
            return found->second;
        }
        if (sources.size() >= kMaxAttemptSources) {
            forget_sources_locked(now);
        }
        SourceRecord& record = sources[claimant];
        const CoarseRecord& kept = bucket_locked(claimant);
        record.failures = kept.failures;
        record.last_attempt = kept.last_attempt;
        return record;
    }

    // Forgets what no longer counts. If every record still counts, those heard of least lately
    // among those without a connection here make room, an eighth of the bound at once so that
    // a stream of new addresses does not search all records for each: those without wrong
    // passwords first, then those whose count goes into its bucket.
    void forget_sources_locked(MonotonicInstant now) {
        std::vector<Claimant> busy;
        for (const auto& [id, entry] : entries) {
            busy.emplace_back(entry.source);
            busy.push_back(claimant_of(entry));
        }
        const auto idle = [&](const Claimant& claimant) {
            return std::find(busy.begin(), busy.end(), claimant) == busy.end();
        };
        std::erase_if(sources, [&](const auto& item) {
            const SourceRecord& record = item.second;
            return idle(item.first) && record.failures == 0 &&
                   now - record.last_seen >= kSourceAskingMemory;
        });
        if (sources.size() < kMaxAttemptSources) {
            return;
        }
        using Record = std::map<Claimant, SourceRecord>::iterator;
        std::vector<Record> idle_records;
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (idle(it->first)) {
                idle_records.push_back(it);
            }
        }
        const size_t room = std::min(idle_records.size(), kMaxAttemptSources / 8);
        const auto staler = [](const Record& a, const Record& b) {
            const bool a_guessed = a->second.failures != 0;
            const bool b_guessed = b->second.failures != 0;
            if (a_guessed != b_guessed) {
                return !a_guessed;
            }
            return a->second.last_seen < b->second.last_seen;
        };
        std::partial_sort(idle_records.begin(),
                          idle_records.begin() + static_cast<std::ptrdiff_t>(room),
                          idle_records.end(), staler);
        for (size_t i = 0; i < room; ++i) {
            const Record stalest = idle_records[i];
            if (stalest->second.failures != 0) {
                CoarseRecord& kept = bucket_locked(stalest->first);
                kept.failures = std::max(kept.failures, stalest->second.failures);
                if (stalest->second.last_attempt) {
                    kept.last_attempt =
                        std::max(kept.last_attempt.value_or(MonotonicInstant::min()),
                                 *stalest->second.last_attempt);
                }
            }
            sources.erase(stalest);
        }
    }

    // Whether a place may go to another connection: it is owed no turn. A connection trying
    // holds its attempt; one that asked holds its turn while it can still meet it. One that has
    // not asked yet, one passed over or turned away, and one whose address may not try again
    // before its wait is over hold nothing a viewer still waits for.
    bool givable_locked(const Entry& entry, MonotonicInstant now,
                        std::chrono::nanoseconds longest_wait) const {
        if (entry.trying) {
            return false;
        }
        if (entry.turned_away || now - entry.arrived > longest_wait || !entry.asking) {
            return true;
        }
        return source_ready_locked(claimant_of(entry), now) > entry.arrived + longest_wait;
    }

    bool holds_place_locked(const Source& source) const {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.second.source == source; });
    }

    // Keeps each free place an attempt gave back for the first address in line, and lets go
    // of what lapsed: a place kept and not taken is free for whoever comes, and costs its
    // address its turns in line for a while.
    void keep_places_locked(MonotonicInstant now) {
        std::erase_if(kept_places, [&](const auto& kept) {
            if (kept.second > now) {
                return false;
            }
            record_locked(Claimant(kept.first), now).skipped_place = now;
            return true;
        });
        std::erase_if(in_line,
                      [&](const auto& waiting) { return now - waiting.second >= kInLineFor; });
        const size_t taken = entries.size() + kept_places.size();
        places_for_line = std::min(places_for_line, taken < places ? places - taken : 0);
        while (places_for_line > 0 && !in_line.empty()) {
            const Source first = in_line.front().first;
            in_line.pop_front();
            if (!holds_place_locked(first)) {
                kept_places.emplace_back(first, now + kPlaceKeptFor);
                --places_for_line;
            }
        }
    }

    // A newcomer from `source` found no place: it waits in line if its address holds none.
    void line_up_locked(const Source& source, MonotonicInstant now) {
        if (holds_place_locked(source)) {
            return;
        }
        // One that let a place kept for it lapse waits its pause out of line.
        const auto record = sources.find(Claimant(source));
        if (record != sources.end() && record->second.skipped_place &&
            now - *record->second.skipped_place < kSkippedPlacePause) {
            return;
        }
        const auto found = std::find_if(in_line.begin(), in_line.end(), [&](const auto& waiting) {
            return waiting.first == source;
        });
        if (found != in_line.end()) {
            found->second = now;
        } else if (in_line.size() < kMaxAddressesInLine) {
            in_line.emplace_back(source, now);
        }
    }

    bool is_known_locked(const std::string& device) const {
        return std::any_of(known_devices.begin(), known_devices.end(),
                           [&](const KnownDevice& known) { return known.device == device; });
    }
    // Whether a known device last logged in from `source`: its owner may be behind it.
    bool is_device_address_locked(const Source& source) const {
        return std::any_of(known_devices.begin(), known_devices.end(),
                           [&](const KnownDevice& known) { return known.from == source; });
    }

    // Gives `source` a place of its own from now on, for a connection that has not asked yet.
    uint64_t admit_locked(const Source& source, MonotonicInstant now,
                          std::function<void()> give_up) {
        std::erase_if(in_line, [&](const auto& waiting) { return waiting.first == source; });
        const bool was_here = holds_place_locked(source);
        SourceRecord& record = record_locked(Claimant(source), now);
        // An address that had no connection here for long has stopped asking.
        if (!was_here && now - record.last_seen >= kSourceAskingMemory) {
            record.asking_since.reset();
        }
        record.last_seen = now;
        const uint64_t id = next_id++;
        entries.emplace(id, Entry{source, now, false, false, false, {}, std::move(give_up)});
        notify_locked();
        return id;
    }

    // Whether a connection of `source` had to give its place (of `kind`) to another address's
    // lately.
    bool displaced_lately_locked(
        const Source& source, MonotonicInstant now,
        std::optional<MonotonicInstant> SourceRecord::*kind = &SourceRecord::displaced) const {
        const auto record = sources.find(Claimant(source));
        return record != sources.end() && record->second.*kind &&
               now - *(record->second.*kind) < kDisplacedPause;
    }

    // The place a connection from `source` takes when all are taken; none when it must go.
    std::optional<uint64_t> place_to_free_locked(const Source& source, MonotonicInstant now,
                                                 std::chrono::nanoseconds longest_wait) const {
        struct Held {
            size_t count = 0;
            std::optional<uint64_t> oldest_givable;
        };
        std::map<Source, Held> held;
        for (const auto& [id, entry] : entries) {
            Held& of = held[entry.source];
            ++of.count;
            if (!of.oldest_givable && givable_locked(entry, now, longest_wait)) {
                of.oldest_givable = id;
            }
        }
        const size_t own_count = held.contains(source) ? held.at(source).count : 0;
        // Of the addresses holding more than this one, the one holding the most gives up its
        // oldest place that is owed no turn; not to an address that lost a place so lately,
        // or connections that never ask would chase each other, and whoever came last, out.
        const bool displaced_lately = displaced_lately_locked(source, now);
        const Held* most = nullptr;
        for (const auto& [from, of] : held) {
            if (displaced_lately || from == source || of.count <= own_count || !of.oldest_givable) {
                continue;
            }
            if (most == nullptr || of.count > most->count ||
                (of.count == most->count && *of.oldest_givable < *most->oldest_givable)) {
                most = &of;
            }
        }
        if (most != nullptr) {
            return most->oldest_givable;
        }
        // Otherwise an older connection of its own address gives way, if it is owed no turn;
        // one that has not asked yet only once a viewer would have stopped waiting for it.
        for (const auto& [id, entry] : entries) {
            if (entry.source == source && givable_locked(entry, now, longest_wait) &&
                (entry.asking || now - entry.arrived > longest_wait)) {
                return id;
            }
        }
        return std::nullopt;
    }
};

LoginGate::LoginGate(const MonotonicClock& clock, size_t places, std::optional<uint64_t> seed)
    : shared_(std::make_shared<Shared>(
          clock, places,
          seed.value_or((uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()))) {}

LoginGate::Pass& LoginGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        changes_ = std::move(other.changes_);
    }
    return *this;
}

void LoginGate::Pass::release() {
    if (auto shared = std::move(shared_)) {
        std::lock_guard lock(shared->mutex);
        auto found = shared->entries.find(id_);
        if (found == shared->entries.end()) {
            // Given up to another connection already.
            return;
        }
        const MonotonicInstant now = shared->clock.now();
        if (auto record = shared->sources.find(claimant_of(found->second));
            record != shared->sources.end()) {
            record->second.last_seen = now;
            // The delay runs from the end of the attempt.
            if (found->second.trying && record->second.last_attempt) {
                record->second.last_attempt = std::max(*record->second.last_attempt, now);
            }
        }
        if (auto record = shared->sources.find(Claimant(found->second.source));
            record != shared->sources.end()) {
            record->second.last_seen = now;
        }
        if (found->second.trying) {
            ++shared->places_for_line;
        }
        shared->entries.erase(found);
        shared->keep_places_locked(now);
        shared->notify_locked();
    }
}

LoginGate::Decision LoginGate::Pass::next(std::chrono::nanoseconds longest_wait) {
    using Kind = Decision::Kind;
    if (!shared_) {
        return {Kind::TurnedAway, {}};
    }
    Shared& shared = *shared_;
    std::lock_guard lock(shared.mutex);
    const MonotonicInstant now = shared.clock.now();
    auto found = shared.entries.find(id_);
    if (found == shared.entries.end() || found->second.turned_away) {
        return {Kind::TurnedAway, {}};
    }
    Entry& self = found->second;
    if (self.trying) {
        return {Kind::Try, now};
    }
    const Claimant claimant = claimant_of(self);
    if (!self.asking) {
        self.asking = true;
        // The address asks from now on, unless one of its connections asked before.
        SourceRecord& record = shared.record_locked(claimant, now);
        if (!record.asking_since) {
            record.asking_since = now;
        }
        shared.notify_locked();
    }
    const auto wait = [&](MonotonicInstant until) {
        self.wake_at = until;
        self.seen_version = shared.version;
        return Decision{Kind::Wait, until};
    };
    const MonotonicInstant lapses = self.arrived + longest_wait + std::chrono::nanoseconds(1);
    if (now >= lapses) {
        // Passed over: a viewer has stopped waiting by now.
        return wait(kNever);
    }
    const MonotonicInstant ready =
        std::max(shared.source_ready_locked(claimant, now), shared.host_ready_locked(now));
    if (now < ready) {
        return wait(std::min(ready, lapses));
    }
    // The address's turn has come: one of its waiting connections takes it.
    const uint64_t drawn = shared.drawn_locked(claimant, now, longest_wait);
    if (drawn != id_) {
        // Told when the one drawn tries or stops waiting.
        const Entry& winner = shared.entries.at(drawn);
        return wait(winner.arrived + longest_wait + std::chrono::nanoseconds(1));
    }
    // Of the addresses that may try now, the one that has asked for longest goes first.
    const auto mine = shared.claim_locked(*found, now);
    std::optional<MonotonicInstant> ahead_until;
    std::vector<Claimant> seen{claimant};
    for (const auto& [id, entry] : shared.entries) {
        const Claimant other = claimant_of(entry);
        if (std::find(seen.begin(), seen.end(), other) != seen.end()) {
            continue;
        }
        seen.push_back(other);
        const auto theirs = shared.candidates_locked(other, now, longest_wait);
        if (theirs.empty() || shared.source_ready_locked(other, now) > now) {
            continue;
        }
        if (shared.claim_locked(*theirs.front(), now) < mine) {
            // They hold their claim while any of theirs still waits.
            const MonotonicInstant lapse =
                theirs.back()->second.arrived + longest_wait + std::chrono::nanoseconds(1);
            ahead_until = ahead_until ? std::min(*ahead_until, lapse) : lapse;
        }
    }
    if (ahead_until) {
        return wait(*ahead_until);
    }
    self.trying = true;
    shared.spend_budget_locked(now);
    SourceRecord& record = shared.record_locked(claimant, now);
    record.last_attempt = now;
    record.asking_since.reset();
    record.drawn.reset();
    // Those of its schedule that waited past what a viewer waits go now.
    for (auto& [id, entry] : shared.entries) {
        if (claimant_of(entry) == claimant && entry.asking && !entry.trying &&
            now - entry.arrived > longest_wait) {
            entry.turned_away = true;
        }
    }
    shared.notify_locked();
    return {Kind::Try, now};
}

void LoginGate::Pass::prove_device(const std::string& device) {
    if (!shared_) {
        return;
    }
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->entries.find(id_);
    if (found != shared_->entries.end() && !found->second.asking &&
        shared_->is_known_locked(device)) {
        found->second.device = device;
    }
}

std::optional<LoginGate::Pass> LoginGate::enter(const Source& source, std::function<void()> give_up,
                                                std::chrono::nanoseconds longest_wait) {
    std::function<void()> freed_give_up;
    std::optional<Pass> pass;
    {
        std::lock_guard lock(shared_->mutex);
        const MonotonicInstant now = shared_->clock.now();
        shared_->keep_places_locked(now);
        auto& kept = shared_->kept_places;
        const auto kept_here = std::find_if(
            kept.begin(), kept.end(), [&](const auto& place) { return place.first == source; });
        if (kept_here != kept.end()) {
            kept.erase(kept_here);
        } else if (shared_->entries.size() + kept.size() >= shared_->places) {
            const auto freed = shared_->place_to_free_locked(source, now, longest_wait);
            if (!freed) {
                shared_->line_up_locked(source, now);
                return std::nullopt;
            }
            auto found = shared_->entries.find(*freed);
            freed_give_up = std::move(found->second.give_up);
            if (found->second.source != source) {
                shared_->record_locked(Claimant(found->second.source), now).displaced = now;
            }
            shared_->entries.erase(found);
        }
        const uint64_t id = shared_->admit_locked(source, now, std::move(give_up));
        pass = Pass(shared_, id, shared_->changed.subscribe());
    }
    if (freed_give_up) {
        freed_give_up();
    }
    return pass;
}

LoginGate::Proving& LoginGate::Proving::operator=(Proving&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
    }
    return *this;
}

void LoginGate::Proving::release() {
    if (auto shared = std::move(shared_)) {
        std::lock_guard lock(shared->mutex);
        const auto found = shared->proving.find(id_);
        if (found == shared->proving.end()) {
            // Given up to another connection already.
            return;
        }
        const MonotonicInstant now = shared->clock.now();
        shared->record_locked(Claimant(found->second.source), now).proved_nothing = now;
        shared->proving.erase(found);
    }
}

std::optional<LoginGate::Proving> LoginGate::enter_to_prove(const Source& source,
                                                            std::function<void()> give_up) {
    std::function<void()> freed_give_up;
    std::optional<Proving> proving;
    {
        std::lock_guard lock(shared_->mutex);
        // An address that showed no known device lately shows none now, as each costs the host
        // an exchange; unless a known device last logged in from it, whose owner must not be
        // kept out by a guesser sharing the address.
        const bool device_address = shared_->is_device_address_locked(source);
        if (!device_address && shared_->displaced_lately_locked(source, shared_->clock.now(),
                                                                &SourceRecord::proved_nothing)) {
            return std::nullopt;
        }
        auto& held = shared_->proving;
        const auto own = std::find_if(held.begin(), held.end(), [&](const auto& entry) {
            return entry.second.source == source;
        });
        const auto owned =
            static_cast<size_t>(std::count_if(held.begin(), held.end(), [&](const auto& entry) {
                return entry.second.source == source;
            }));
        if (!device_address && owned > 0) {
            return std::nullopt;
        }
        if (owned >= kMaxProvingPerAddress) {
            // Its address's oldest gives way: whatever the address's other connections do,
            // the newest of them shows its frame, so a guesser sharing the owner's address
            // cannot keep the owner's device from showing its own.
            freed_give_up = std::move(own->second.give_up);
            held.erase(own);
        } else if (held.size() >= kMaxProving) {
            // The oldest gives way, but not to an address that lost one lately: connections
            // that never show a frame must not chase each other out.
            const MonotonicInstant now = shared_->clock.now();
            if (shared_->displaced_lately_locked(source, now,
                                                 &SourceRecord::displaced_from_proving)) {
                return std::nullopt;
            }
            auto oldest = held.begin();
            shared_->record_locked(Claimant(oldest->second.source), now).displaced_from_proving =
                now;
            freed_give_up = std::move(oldest->second.give_up);
            held.erase(oldest);
        }
        const uint64_t id = shared_->next_id++;
        held.emplace(id, Shared::ProvingEntry{source, std::move(give_up)});
        proving = Proving(shared_, id);
    }
    if (freed_give_up) {
        freed_give_up();
    }
    return proving;
}

std::optional<LoginGate::Pass> LoginGate::enter_known(Proving& proving, const std::string& device,
                                                      std::function<void()> give_up) {
    std::function<void()> freed_give_up;
    std::optional<Pass> pass;
    {
        std::lock_guard lock(shared_->mutex);
        const MonotonicInstant now = shared_->clock.now();
        const auto showing = shared_->proving.find(proving.id_);
        if (proving.shared_ != shared_ || showing == shared_->proving.end() ||
            !shared_->is_known_locked(device)) {
            return std::nullopt;
        }
        const Source source = showing->second.source;
        shared_->keep_places_locked(now);
        auto& kept = shared_->kept_places;
        if (!kept.empty()) {
            // The address it was kept for stays first in line.
            shared_->in_line.emplace_front(kept.front().first, now);
            kept.erase(kept.begin());
        } else if (shared_->entries.size() >= shared_->places) {
            // The oldest that proved no known device and owes nothing to an attempt under way.
            const auto taken =
                std::find_if(shared_->entries.begin(), shared_->entries.end(),
                             [](const auto& e) { return !e.second.trying && !e.second.device; });
            if (taken == shared_->entries.end()) {
                return std::nullopt;
            }
            freed_give_up = std::move(taken->second.give_up);
            shared_->entries.erase(taken);
        }
        const uint64_t id = shared_->admit_locked(source, now, std::move(give_up));
        shared_->entries.at(id).device = device;
        pass = Pass(shared_, id, shared_->changed.subscribe());
        // Its place for showing the frame is done with, at no cost to its address.
        shared_->proving.erase(showing);
        proving.shared_.reset();
    }
    if (freed_give_up) {
        freed_give_up();
    }
    return pass;
}

bool LoginGate::check_proof(const Source& source, const std::string& device) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->is_known_locked(device)) {
        return false;
    }
    const MonotonicInstant now = shared_->clock.now();
    auto& checks = shared_->record_locked(Claimant(source), now).proof_checks;
    std::erase_if(checks, [&](MonotonicInstant at) { return now - at >= kDisplacedPause; });
    if (checks.size() >= kFailedProofChecks) {
        return false;
    }
    checks.push_back(now);
    return true;
}

void LoginGate::proof_checked(const Source& source, bool held) {
    if (!held) {
        return;
    }
    std::lock_guard lock(shared_->mutex);
    // The device proved itself: its check is given back to its address.
    if (auto found = shared_->sources.find(Claimant(source));
        found != shared_->sources.end() && !found->second.proof_checks.empty()) {
        found->second.proof_checks.pop_back();
    }
}

uint32_t LoginGate::failed_attempts() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failures;
}

void LoginGate::note_failure(const Source& source, const std::optional<std::string>& device) {
    std::lock_guard lock(shared_->mutex);
    const MonotonicInstant now = shared_->clock.now();
    shared_->failures = saturating_increment(shared_->failures);
    const Claimant claimant =
        device && shared_->is_known_locked(*device) ? Claimant(*device) : Claimant(source);
    SourceRecord& record = shared_->record_locked(claimant, now);
    record.failures = saturating_increment(record.failures);
    shared_->notify_locked();
}

void LoginGate::note_success(const Source& source, const std::optional<std::string>& device) {
    std::lock_guard lock(shared_->mutex);
    shared_->failures = 0;
    auto& known = shared_->known_devices;
    const bool was_known = device && shared_->is_known_locked(*device);
    const Claimant claimant = was_known ? Claimant(*device) : Claimant(source);
    if (auto found = shared_->sources.find(claimant); found != shared_->sources.end()) {
        // Its connections may try at once again, one after another as the delays start over.
        found->second.failures = 0;
        found->second.last_attempt.reset();
    }
    if (device) {
        std::erase_if(known, [&](const Shared::KnownDevice& k) { return k.device == *device; });
        if (known.size() >= kMaxKnownDevices) {
            known.erase(known.begin());
        }
        known.push_back({*device, source});
    }
    shared_->notify_locked();
}

size_t LoginGate::in_use() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entries.size();
}

size_t LoginGate::in_use_by(const Source& source) const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<size_t>(
        std::count_if(shared_->entries.begin(), shared_->entries.end(),
                      [&](const auto& e) { return e.second.source == source; }));
}

size_t LoginGate::kept() const {
    std::lock_guard lock(shared_->mutex);
    shared_->keep_places_locked(shared_->clock.now());
    return shared_->kept_places.size();
}

bool LoginGate::keeps_place_for(const Source& source) const {
    std::lock_guard lock(shared_->mutex);
    shared_->keep_places_locked(shared_->clock.now());
    return std::any_of(shared_->kept_places.begin(), shared_->kept_places.end(),
                       [&](const auto& place) { return place.first == source; });
}

size_t LoginGate::proving() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->proving.size();
}

size_t LoginGate::resting() const {
    std::lock_guard lock(shared_->mutex);
    const MonotonicInstant now = shared_->clock.now();
    return static_cast<size_t>(
        std::count_if(shared_->entries.begin(), shared_->entries.end(), [&](const auto& e) {
            return e.second.asking && !e.second.trying && !e.second.turned_away &&
                   e.second.seen_version == shared_->version && e.second.wake_at > now;
        }));
}

size_t LoginGate::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<size_t>(
        std::count_if(shared_->entries.begin(), shared_->entries.end(), [](const auto& e) {
            return e.second.asking && !e.second.trying && !e.second.turned_away;
        }));
}

}  // namespace quorvane::host
