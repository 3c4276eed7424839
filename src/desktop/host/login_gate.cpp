#include "desktop/host/login_gate.h"

#include <algorithm>
#include <functional>
#include <random>
#include <utility>
#include <vector>

namespace quorvane::host {
namespace {

using Source = LoginGate::Source;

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
    std::function<void()> give_up;
    // Its last answer was to wait until then, given the gate as it was at that version.
    MonotonicInstant wake_at{};
    uint64_t seen_version = 0;
};

struct SourceRecord {
    uint32_t failures = 0;
    std::optional<MonotonicInstant> last_attempt;
    // One per connection that asked and has not been matched to an attempt yet: the instant
    // from which the address may try for it, a delay after that connection asked. Earliest
    // first; at most as many as there are places.
    std::vector<MonotonicInstant> tickets;
    // The connection drawn for the address's turn that has come.
    std::optional<uint64_t> drawn;
    // Since when it wants an attempt; none once it had one.
    std::optional<MonotonicInstant> asking_since;
    // When one of its connections last came or went.
    MonotonicInstant last_seen{};
    // When one of its connections last had to give its place to another address's.
    std::optional<MonotonicInstant> displaced;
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
    std::map<Source, SourceRecord> sources;
    uint32_t failures = 0;
    std::optional<MonotonicInstant> last_attempt;
    WatchSender<uint64_t> changed;
    uint64_t version = 0;
    std::vector<CoarseRecord> coarse;
    // Unknown to peers, so that nobody picks the bucket of an address they want slowed down.
    const size_t bucket_seed;
    // Draws the connection that takes an address's turn; unknown to peers, so that no timing
    // of theirs wins it.
    std::mt19937_64 random;

    CoarseRecord& bucket_locked(const Source& source) {
        return coarse[(std::hash<Source>()(source) ^ bucket_seed) % coarse.size()];
    }

    void notify_locked() { changed.send_replace(++version); }

    size_t trying_locked(const Source* from) const {
        return static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
                return e.second.trying && (from == nullptr || e.second.source == *from);
            }));
    }

    // When the next attempt may begin host-wide and from `source`.
    MonotonicInstant host_ready_locked(MonotonicInstant now) const {
        if (!last_attempt) {
            return now;
        }
        const uint32_t count = saturating_add(failures, trying_locked(nullptr));
        return *last_attempt +
               std::min<std::chrono::nanoseconds>(attempt_delay(count), kLongestHostWideSpacing);
    }
    // An address may try a delay after its attempt before ended, as one connection retrying
    // would, or a delay after one of its connections asked that no attempt has been matched
    // to yet, as each of its connections would if it waited by itself.
    MonotonicInstant source_ready_locked(const Source& source, MonotonicInstant now) const {
        const auto found = sources.find(source);
        if (found == sources.end() || !found->second.last_attempt) {
            return now;
        }
        const SourceRecord& record = found->second;
        const uint32_t count = saturating_add(record.failures, trying_locked(&source));
        const MonotonicInstant after_last = *record.last_attempt + attempt_delay(count);
        return record.tickets.empty() ? after_last : std::min(after_last, record.tickets.front());
    }

    static bool waits_for_turn(const Entry& e, MonotonicInstant now,
                               std::chrono::nanoseconds longest_wait) {
        return e.asking && !e.trying && !e.turned_away && now - e.arrived <= longest_wait;
    }

    // The connections of `source` that wait for a turn, in the order they came.
    std::vector<const std::pair<const uint64_t, Entry>*> candidates_locked(
        const Source& source, MonotonicInstant now, std::chrono::nanoseconds longest_wait) const {
        std::vector<const std::pair<const uint64_t, Entry>*> found;
        for (const auto& entry : entries) {
            if (entry.second.source == source && waits_for_turn(entry.second, now, longest_wait)) {
                found.push_back(&entry);
            }
        }
        return found;
    }

    // The connection of `source` that takes the address's turn once it has come: drawn among
    // all that wait for one, so that each has the same chance whenever it came, and kept
    // until it tries or stops waiting.
    uint64_t drawn_locked(const Source& source, MonotonicInstant now,
                          std::chrono::nanoseconds longest_wait) {
        SourceRecord& record = record_locked(source, now);
        if (record.drawn) {
            const auto found = entries.find(*record.drawn);
            if (found != entries.end() && waits_for_turn(found->second, now, longest_wait)) {
                return *record.drawn;
            }
        }
        const auto waiting = candidates_locked(source, now, longest_wait);
        std::uniform_int_distribution<size_t> pick(0, waiting.size() - 1);
        record.drawn = waiting[pick(random)]->first;
        notify_locked();
        return *record.drawn;
    }

    // Lower goes first: asking for longer, then the connection that came first.
    std::pair<MonotonicInstant, uint64_t> claim_locked(const std::pair<const uint64_t, Entry>& of,
                                                       MonotonicInstant now) const {
        const auto found = sources.find(of.second.source);
        const MonotonicInstant since = found != sources.end() && found->second.asking_since
                                           ? *found->second.asking_since
                                           : now;
        return {since, of.first};
    }

    SourceRecord& record_locked(const Source& source, MonotonicInstant now) {
        if (auto found = sources.find(source); found != sources.end()) {
            return found->second;
        }
        if (sources.size() >= kMaxAttemptSources) {
            forget_sources_locked(now);
        }
        SourceRecord& record = sources[source];
        const CoarseRecord& kept = bucket_locked(source);
        record.failures = kept.failures;
        record.last_attempt = kept.last_attempt;
        return record;
    }

    // Forgets what no longer counts. If every record still counts, the one heard of least
    // lately among those without a connection here makes room: one without wrong passwords
    // if there is any, else one whose count goes into its bucket.
    void forget_sources_locked(MonotonicInstant now) {
        std::vector<Source> busy;
        for (const auto& [id, entry] : entries) {
            busy.push_back(entry.source);
        }
        const auto idle = [&](const Source& source) {
            return std::find(busy.begin(), busy.end(), source) == busy.end();
        };
        std::erase_if(sources, [&](const auto& item) {
            const SourceRecord& record = item.second;
            return idle(item.first) && record.failures == 0 &&
                   now - record.last_seen >= kSourceAskingMemory;
        });
        if (sources.size() < kMaxAttemptSources) {
            return;
        }
        auto stalest = sources.end();
        const auto before = [&](const auto& it) {
            if (stalest == sources.end()) {
                return true;
            }
            const bool guessed = it->second.failures != 0;
            const bool stalest_guessed = stalest->second.failures != 0;
            if (guessed != stalest_guessed) {
                return !guessed;
            }
            return it->second.last_seen < stalest->second.last_seen;
        };
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (idle(it->first) && before(it)) {
                stalest = it;
            }
        }
        if (stalest == sources.end()) {
            return;
        }
        if (stalest->second.failures != 0) {
            CoarseRecord& kept = bucket_locked(stalest->first);
            kept.failures = std::max(kept.failures, stalest->second.failures);
            if (stalest->second.last_attempt) {
                kept.last_attempt = std::max(kept.last_attempt.value_or(MonotonicInstant::min()),
                                             *stalest->second.last_attempt);
            }
        }
        sources.erase(stalest);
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
        return source_ready_locked(entry.source, now) > entry.arrived + longest_wait;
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
        const auto record = sources.find(source);
        const bool displaced_lately = record != sources.end() && record->second.displaced &&
                                      now - *record->second.displaced < kDisplacedPause;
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
        if (auto record = shared->sources.find(found->second.source);
            record != shared->sources.end()) {
            const MonotonicInstant now = shared->clock.now();
            record->second.last_seen = now;
            // The address's delay runs from the end of its attempt.
            if (found->second.trying && record->second.last_attempt) {
                record->second.last_attempt = std::max(*record->second.last_attempt, now);
            }
        }
        shared->entries.erase(found);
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
    if (!self.asking) {
        self.asking = true;
        // The address asks from now on, unless one of its connections asked before.
        SourceRecord& record = shared.record_locked(self.source, now);
        if (!record.asking_since) {
            record.asking_since = now;
        }
        // This connection may be tried for a delay from now, by itself or by another
        // connection of its address.
        if (record.tickets.size() < shared.places) {
            const uint32_t count =
                saturating_add(record.failures, shared.trying_locked(&self.source));
            const MonotonicInstant ticket = now + attempt_delay(count);
            record.tickets.insert(
                std::upper_bound(record.tickets.begin(), record.tickets.end(), ticket), ticket);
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
        std::max(shared.source_ready_locked(self.source, now), shared.host_ready_locked(now));
    if (now < ready) {
        return wait(std::min(ready, lapses));
    }
    // The address's turn has come: one of its waiting connections takes it.
    const uint64_t drawn = shared.drawn_locked(self.source, now, longest_wait);
    if (drawn != id_) {
        // Told when the one drawn tries or stops waiting.
        const Entry& winner = shared.entries.at(drawn);
        return wait(winner.arrived + longest_wait + std::chrono::nanoseconds(1));
    }
    // Of the addresses that may try now, the one that has asked for longest goes first.
    const auto mine = shared.claim_locked(*found, now);
    std::optional<MonotonicInstant> ahead_until;
    std::vector<Source> seen;
    for (const auto& [id, entry] : shared.entries) {
        if (entry.source == self.source ||
            std::find(seen.begin(), seen.end(), entry.source) != seen.end()) {
            continue;
        }
        seen.push_back(entry.source);
        const auto theirs = shared.candidates_locked(entry.source, now, longest_wait);
        if (theirs.empty() || shared.source_ready_locked(entry.source, now) > now) {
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
    shared.last_attempt = now;
    SourceRecord& record = shared.record_locked(self.source, now);
    record.last_attempt = now;
    record.asking_since.reset();
    record.drawn.reset();
    // The attempt is matched to the connection that asked first of those not yet matched.
    if (!record.tickets.empty()) {
        record.tickets.erase(record.tickets.begin());
    }
    // Those of this address that waited past what a viewer waits go now.
    for (auto& [id, entry] : shared.entries) {
        if (entry.source == self.source && entry.asking && !entry.trying &&
            now - entry.arrived > longest_wait) {
            entry.turned_away = true;
        }
    }
    shared.notify_locked();
    return {Kind::Try, now};
}

std::optional<LoginGate::Pass> LoginGate::enter(const Source& source, std::function<void()> give_up,
                                                std::chrono::nanoseconds longest_wait) {
    std::function<void()> freed_give_up;
    std::optional<Pass> pass;
    {
        std::lock_guard lock(shared_->mutex);
        const MonotonicInstant now = shared_->clock.now();
        if (shared_->entries.size() >= shared_->places) {
            const auto freed = shared_->place_to_free_locked(source, now, longest_wait);
            if (!freed) {
                return std::nullopt;
            }
            auto found = shared_->entries.find(*freed);
            freed_give_up = std::move(found->second.give_up);
            if (found->second.source != source) {
                shared_->record_locked(found->second.source, now).displaced = now;
            }
            shared_->entries.erase(found);
        }
        const bool was_here = std::any_of(shared_->entries.begin(), shared_->entries.end(),
                                          [&](const auto& e) { return e.second.source == source; });
        SourceRecord& record = shared_->record_locked(source, now);
        // An address that had no connection here for long has stopped asking.
        if (!was_here && now - record.last_seen >= kSourceAskingMemory) {
            record.asking_since.reset();
        }
        record.last_seen = now;
        const uint64_t id = shared_->next_id++;
        shared_->entries.emplace(id, Entry{source, now, false, false, false, std::move(give_up)});
        pass = Pass(shared_, id, shared_->changed.subscribe());
        shared_->notify_locked();
    }
    if (freed_give_up) {
        freed_give_up();
    }
    return pass;
}

uint32_t LoginGate::failed_attempts() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->failures;
}

void LoginGate::note_failure(const Source& source) {
    std::lock_guard lock(shared_->mutex);
    const MonotonicInstant now = shared_->clock.now();
    shared_->failures = saturating_increment(shared_->failures);
    SourceRecord& record = shared_->record_locked(source, now);
    record.failures = saturating_increment(record.failures);
    shared_->notify_locked();
}

void LoginGate::note_success(const Source& source) {
    std::lock_guard lock(shared_->mutex);
    shared_->failures = 0;
    if (auto found = shared_->sources.find(source); found != shared_->sources.end()) {
        // Its connections may try at once again, one after another as the delays start over;
        // what they asked before counts no more.
        found->second.failures = 0;
        found->second.last_attempt.reset();
        found->second.tickets.clear();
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
