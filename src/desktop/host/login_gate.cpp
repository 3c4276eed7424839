#include "desktop/host/login_gate.h"

#include <algorithm>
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
    // Since when it wants an attempt; none once it had one.
    std::optional<MonotonicInstant> asking_since;
    // When one of its connections last came or went.
    MonotonicInstant last_seen{};
};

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
    Shared(const MonotonicClock& clock, size_t places)
        : clock(clock), places(places), changed(make_watch<uint64_t>(0).first) {}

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
    MonotonicInstant source_ready_locked(const Source& source, MonotonicInstant now) const {
        const auto found = sources.find(source);
        if (found == sources.end() || !found->second.last_attempt) {
            return now;
        }
        const uint32_t count = saturating_add(found->second.failures, trying_locked(&source));
        return *found->second.last_attempt + attempt_delay(count);
    }

    // The connection of `source` whose turn it is: the first that came of those asking and
    // still within the longest wait.
    const std::pair<const uint64_t, Entry>* candidate_locked(
        const Source& source, MonotonicInstant now, std::chrono::nanoseconds longest_wait) const {
        for (const auto& entry : entries) {
            const Entry& e = entry.second;
            if (e.source == source && e.asking && !e.trying && !e.turned_away &&
                now - e.arrived <= longest_wait) {
                return &entry;
            }
        }
        return nullptr;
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
        return sources[source];
    }

    // Forgets what no longer counts, and if every record still counts, the one heard of least
    // lately among those without a connection here.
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
        for (auto it = sources.begin(); it != sources.end(); ++it) {
            if (idle(it->first) &&
                (stalest == sources.end() || it->second.last_seen < stalest->second.last_seen)) {
                stalest = it;
            }
        }
        if (stalest != sources.end()) {
            sources.erase(stalest);
        }
    }

    // The place a connection from `source` takes when all are taken; none when it must go.
    std::optional<uint64_t> place_to_free_locked(const Source& source, MonotonicInstant now,
                                                 std::chrono::nanoseconds longest_wait) const {
        std::map<Source, std::pair<size_t, uint64_t>> held;  // count, oldest
        for (const auto& [id, entry] : entries) {
            auto [it, added] = held.try_emplace(entry.source, 0, id);
            ++it->second.first;
        }
        const auto own = held.find(source);
        const size_t own_count = own == held.end() ? 0 : own->second.first;
        const std::pair<const Source, std::pair<size_t, uint64_t>>* most = nullptr;
        for (const auto& item : held) {
            if (most == nullptr || item.second.first > most->second.first ||
                (item.second.first == most->second.first &&
                 item.second.second < most->second.second)) {
                most = &item;
            }
        }
        if (most != nullptr && most->second.first > own_count) {
            return most->second.second;
        }
        // This address holds the most: it may only replace one of its own that waited longer
        // than a viewer waits, which can no longer serve anyone.
        for (const auto& [id, entry] : entries) {
            if (entry.source == source && !entry.trying && now - entry.arrived > longest_wait) {
                return id;
            }
        }
        return std::nullopt;
    }
};

LoginGate::LoginGate(const MonotonicClock& clock, size_t places)
    : shared_(std::make_shared<Shared>(clock, places)) {}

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
        shared.notify_locked();
    }
    const auto wait = [&](MonotonicInstant until) {
        self.wake_at = until;
        self.seen_version = shared.version;
        return Decision{Kind::Wait, until};
    };
    if (now - self.arrived > longest_wait) {
        // Passed over: a viewer has stopped waiting by now.
        return wait(kNever);
    }
    const auto* first = shared.candidate_locked(self.source, now, longest_wait);
    if (first == nullptr || first->first != id_) {
        // An earlier connection of this address goes first, unless it waits too long.
        return wait(first == nullptr
                        ? kNever
                        : first->second.arrived + longest_wait + std::chrono::nanoseconds(1));
    }
    const MonotonicInstant ready =
        std::max(shared.source_ready_locked(self.source, now), shared.host_ready_locked(now));
    if (now < ready) {
        return wait(std::min(ready, self.arrived + longest_wait + std::chrono::nanoseconds(1)));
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
        const auto* theirs = shared.candidate_locked(entry.source, now, longest_wait);
        if (theirs == nullptr || shared.source_ready_locked(entry.source, now) > now) {
            continue;
        }
        if (shared.claim_locked(*theirs, now) < mine) {
            const MonotonicInstant lapses =
                theirs->second.arrived + longest_wait + std::chrono::nanoseconds(1);
            ahead_until = ahead_until ? std::min(*ahead_until, lapses) : lapses;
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
    // Those of this address that came earlier waited past what a viewer waits.
    for (auto& [id, entry] : shared.entries) {
        if (id < id_ && entry.source == self.source && entry.asking && !entry.trying) {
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
            shared_->entries.erase(found);
        }
        const bool was_here = std::any_of(shared_->entries.begin(), shared_->entries.end(),
                                          [&](const auto& e) { return e.second.source == source; });
        SourceRecord& record = shared_->record_locked(source, now);
        if (!record.asking_since || (!was_here && now - record.last_seen >= kSourceAskingMemory)) {
            record.asking_since = now;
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
        found->second.failures = 0;
        found->second.last_attempt.reset();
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
