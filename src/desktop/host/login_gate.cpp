/*
 * Hands out a limited number of places to connections that have not logged in yet, and picks who
 * loses one when none is left. A newcomer goes through `enter`, which first uses a place kept for
 * its address and otherwise, when the gate is full, asks `place_to_free_locked` for an entry to
 * drop before `admit_locked` records the new one. The returned pass knows its entry only by id;
 * releasing it erases the entry, updates the address records and notifies the waiting connections.
 * Entries, records, kept places and the line live in one object shared by the gate and its passes,
 * and the functions ending in `_locked` rely on the caller holding its mutex.
 */
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

bool LoginGate::Shared::givable_locked(const Entry& entry, MonotonicInstant now,
                                       std::chrono::nanoseconds longest_wait) const {
    if (entry.trying) {
        return false;
    }
    if (entry.turned_away || now - entry.arrived > longest_wait || !entry.asking) {
        return true;
    }
    // Still owed if its turn comes in time: with a longest wait of 20 s, a connection that arrived
    // at 0 s keeps its place when its claimant is ready at 16 s and may lose it when that is 32 s.
    return source_ready_locked(claimant_of(entry), now) > entry.arrived + longest_wait;
}

bool LoginGate::Shared::holds_place_locked(const Source& source) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.second.source == source; });
}

uint64_t LoginGate::Shared::admit_locked(const Source& source, MonotonicInstant now,
                                         std::function<void()> give_up) {
    std::erase_if(in_line, [&](const auto& waiting) { return waiting.first == source; });
    // Looked up before the new entry is added, which would otherwise count as the address's
    // earlier connection and keep `asking_since` from ever being reset here.
    const bool was_here = holds_place_locked(source);
    SourceRecord& record = record_locked(Claimant(source), now);
    // An address that had no connection here for long has stopped asking.
    if (!was_here && now - record.last_seen >= kSourceAskingMemory) {
        record.asking_since.reset();
    }
    record.last_seen = now;
    // Ids rise with arrival and are not reused, so a smaller id means an older connection, and a
    // pass whose entry was given away cannot release someone else's.
    const uint64_t id = next_id++;
    entries.emplace(id, Entry{source, now, false, false, false, {}, std::move(give_up)});
    notify_locked();
    return id;
}

std::optional<uint64_t> LoginGate::Shared::place_to_free_locked(
    const Source& source, MonotonicInstant now, std::chrono::nanoseconds longest_wait) const {
    struct Held {
        size_t count = 0;
        std::optional<uint64_t> oldest_givable;
    };
    std::map<Source, Held> held;
    for (const auto& [id, entry] : entries) {
        Held& of = held[entry.source];
        ++of.count;
        // The first givable entry met is taken as the oldest, which relies on `entries` being
        // walked in ascending id order.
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
        // Equal counts are settled by age: if the newcomer's address holds 1 and two others hold 3
        // each, with oldest givable ids 7 and 5, id 5 goes.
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

LoginGate::LoginGate(const MonotonicClock& clock, size_t places, std::optional<uint64_t> seed)
    : shared_(std::make_shared<Shared>(
          clock, places,
          seed.value_or((uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()))) {}

LoginGate::Pass& LoginGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back first; overwriting `id_` without this would leave
        // its entry in the gate with no pass to remove it.
        release();
        shared_ = std::move(other.shared_);
        id_ = other.id_;
        changes_ = std::move(other.changes_);
    }
    return *this;
}

void LoginGate::Pass::release() {
    // Moving the pointer out makes a second call, such as the destructor's after an explicit
    // release, do nothing.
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
                // An attempt recorded at 10 s and released at 13 s now counts from 13 s; a later
                // recorded time is never moved back.
                record->second.last_attempt = std::max(*record->second.last_attempt, now);
            }
        }
        // The claimant can be a proved device rather than the address, so the address's own record
        // is refreshed separately.
        if (auto record = shared->sources.find(Claimant(found->second.source));
            record != shared->sources.end()) {
            record->second.last_seen = now;
        }
        if (found->second.trying) {
            ++shared->places_for_line;
        }
        // Erased before `keep_places_locked` runs, so that it sees the place as free along with
        // the credit counted above.
        shared->entries.erase(found);
        shared->keep_places_locked(now);
        shared->notify_locked();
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
            // No check for a free place is needed here: the kept place was already counted against
            // the limit, and the newcomer's entry replaces it.
            kept.erase(kept_here);
        } else if (shared_->entries.size() + kept.size() >= shared_->places) {
            const auto freed = shared_->place_to_free_locked(source, now, longest_wait);
            if (!freed) {
                shared_->line_up_locked(source, now);
                return std::nullopt;
            }
            auto found = shared_->entries.find(*freed);
            freed_give_up = std::move(found->second.give_up);
            // Only losing a place to another address starts the pause; a connection replaced by a
            // newer one of its own address leaves no mark.
            if (found->second.source != source) {
                shared_->record_locked(Claimant(found->second.source), now).displaced = now;
            }
            shared_->entries.erase(found);
        }
        const uint64_t id = shared_->admit_locked(source, now, std::move(give_up));
        pass = Pass(shared_, id, shared_->changed.subscribe());
    }
    // Called after the lock's scope has ended, since a callback that came back into the gate would
    // need the same mutex.
    if (freed_give_up) {
        freed_give_up();
    }
    return pass;
}

// Kept places are not included, so with 16 places, 14 entries and 2 kept ones the gate is full
// while this returns 14.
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

}  // namespace quorvane::host
