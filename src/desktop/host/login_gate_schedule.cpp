// When each connection may try: its address's or known device's schedule, and the turn between
// them.
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

// Decides when each connection may try. Pass::next() answers Try, TurnedAway or Wait with the
// instant to ask again. A connection first waits out its claimant's delay and the host-wide
// budget, then must be the one drawn among its claimant's waiting connections, and last must have
// the best claim among the claimants ready to try. A Try spends budget and stamps the claimant's
// record; note_failure and note_success then lengthen or reset the delay. The public methods on
// the gate and its passes take the mutex, which the _locked ones expect to be held.
std::chrono::seconds attempt_delay(uint32_t failed_attempts) {
    if (failed_attempts < kSlowedAttemptsFrom) {
        return std::chrono::seconds(0);
    }
    // Delays run 1, 2, 4, 8, 16 and then 32 seconds for good: two failures past
    // kSlowedAttemptsFrom give 4. The cap also keeps the shift in range for huge counts.
    const uint32_t exponent = std::min<uint32_t>(failed_attempts - kSlowedAttemptsFrom, 5);
    return std::chrono::seconds(int64_t{1} << exponent);
}

// A deadline of 30 seconds gives 20, which leaves a third of it after the longest wait.
std::chrono::nanoseconds longest_attempt_wait(std::chrono::nanoseconds viewer_deadline) {
    return viewer_deadline * 2 / 3;
}

size_t LoginGate::Shared::trying_locked(const Claimant& of) const {
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.second.trying && claimant_of(e.second) == of;
    }));
}

MonotonicInstant LoginGate::Shared::source_ready_locked(const Claimant& claimant,
                                                        MonotonicInstant now) const {
    const auto found = sources.find(claimant);
    if (found == sources.end() || !found->second.last_attempt) {
        return now;
    }
    const SourceRecord& record = found->second;
    // Attempts under way count as failures until their outcome is known, so starting several at
    // once does not get round the delay. One failure short of kSlowedAttemptsFrom plus one attempt
    // under way already gives 1 second.
    const uint32_t count = saturating_add(record.failures, trying_locked(claimant));
    return *record.last_attempt + attempt_delay(count);
}

bool LoginGate::Shared::waits_for_turn(const Entry& e, MonotonicInstant now,
                                       std::chrono::nanoseconds longest_wait) {
    return e.asking && !e.trying && !e.turned_away && now - e.arrived <= longest_wait;
}

// The pointers lead into entries, so they hold only while the mutex is held and those entries
// stay.
std::vector<const std::pair<const uint64_t, Entry>*> LoginGate::Shared::candidates_locked(
    const Claimant& claimant, MonotonicInstant now, std::chrono::nanoseconds longest_wait) const {
    std::vector<const std::pair<const uint64_t, Entry>*> found;
    for (const auto& entry : entries) {
        if (claimant_of(entry.second) == claimant &&
            waits_for_turn(entry.second, now, longest_wait)) {
            found.push_back(&entry);
        }
    }
    return found;
}

uint64_t LoginGate::Shared::drawn_locked(const Claimant& claimant, MonotonicInstant now,
                                         std::chrono::nanoseconds longest_wait) {
    SourceRecord& record = record_locked(claimant, now);
    // A draw stands while its connection still waits, so asking again does not draw anew and the
    // claimant's connections all get the same answer.
    if (record.drawn) {
        const auto found = entries.find(*record.drawn);
        if (found != entries.end() && waits_for_turn(found->second, now, longest_wait)) {
            return *record.drawn;
        }
    }
    const auto waiting = candidates_locked(claimant, now, longest_wait);
    // The list must not be empty, or size() - 1 would wrap. next() keeps to this by calling only
    // for a connection that itself still waits for its turn.
    std::uniform_int_distribution<size_t> pick(0, waiting.size() - 1);
    record.drawn = waiting[pick(random)]->first;
    notify_locked();
    return *record.drawn;
}

// The smallest tuple goes first. As false sorts before true, a known device precedes an address
// even if the address has asked for longer; then the earlier start wins, and the lower id settles
// a tie.
std::tuple<bool, MonotonicInstant, uint64_t> LoginGate::Shared::claim_locked(
    const std::pair<const uint64_t, Entry>& of, MonotonicInstant now) const {
    const auto found = sources.find(claimant_of(of.second));
    const MonotonicInstant since =
        found != sources.end() && found->second.asking_since ? *found->second.asking_since : now;
    return {!of.second.device.has_value(), since, of.first};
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
    // Asking again during an attempt repeats the answer without spending budget a second time.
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
        // resting() compares these two with the current version and time to tell whether this
        // connection has anything new to look at.
        self.wake_at = until;
        self.seen_version = shared.version;
        return Decision{Kind::Wait, until};
    };
    // At exactly longest_wait a connection still counts as waiting in waits_for_turn, so its wait
    // lapses one nanosecond later.
    const MonotonicInstant lapses = self.arrived + longest_wait + std::chrono::nanoseconds(1);
    if (now >= lapses) {
        // Passed over: a viewer has stopped waiting by now.
        return wait(kNever);
    }
    const MonotonicInstant ready =
        std::max(shared.source_ready_locked(claimant, now), shared.host_ready_locked(now));
    if (now < ready) {
        // Waking at the lapse, if that comes first, lets the connection learn that it has been
        // passed over.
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
    // Starts with its own claimant, as the draw has settled that one already; each other claimant
    // is judged once, however many connections it has.
    std::vector<Claimant> seen{claimant};
    for (const auto& [id, entry] : shared.entries) {
        const Claimant other = claimant_of(entry);
        if (std::find(seen.begin(), seen.end(), other) != seen.end()) {
            continue;
        }
        seen.push_back(other);
        const auto theirs = shared.candidates_locked(other, now, longest_wait);
        // A claimant with nobody waiting, or still in its own delay, must not hold up one that
        // could try now.
        if (theirs.empty() || shared.source_ready_locked(other, now) > now) {
            continue;
        }
        if (shared.claim_locked(*theirs.front(), now) < mine) {
            // They hold their claim while any of theirs still waits.
            const MonotonicInstant lapse =
                theirs.back()->second.arrived + longest_wait + std::chrono::nanoseconds(1);
            // The earliest lapse counts, since the order may change from then on: with lapses at
            // 12 and 9, it looks again at 9.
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
    // This gives up the claim: until a new connection of this claimant asks, those still waiting
    // count as asking since now, behind others of their kind that began earlier.
    record.asking_since.reset();
    record.drawn.reset();
    // Those of its schedule that waited past what a viewer waits go now.
    for (auto& [id, entry] : shared.entries) {
        if (claimant_of(entry) == claimant && entry.asking && !entry.trying &&
            now - entry.arrived > longest_wait) {
            // Until now next() told these to wait until kNever; from here on it answers
            // TurnedAway.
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
    // Refused once the connection asks, because asking_since and the draw are already kept under
    // its present claimant.
    if (found != shared_->entries.end() && !found->second.asking &&
        shared_->is_known_locked(device)) {
        found->second.device = device;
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
    // A device that is not known counts against the address, so naming an unknown one does not
    // start a separate count.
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
    // Must be read before the device is added below: a first login clears the record of its
    // address, a later one that of the device and leaves the address's failures standing.
    const bool was_known = device && shared_->is_known_locked(*device);
    const Claimant claimant = was_known ? Claimant(*device) : Claimant(source);
    if (auto found = shared_->sources.find(claimant); found != shared_->sources.end()) {
        // Its connections may try at once again, one after another as the delays start over.
        found->second.failures = 0;
        found->second.last_attempt.reset();
    }
    if (device) {
        // Removing and adding again moves the device to the end with its latest address, so the
        // front is the one whose last login is oldest, and that one gives way at the limit.
        std::erase_if(known, [&](const Shared::KnownDevice& k) { return k.device == *device; });
        if (known.size() >= kMaxKnownDevices) {
            known.erase(known.begin());
        }
        known.push_back({*device, source});
    }
    shared_->notify_locked();
}

size_t LoginGate::waiting() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<size_t>(
        std::count_if(shared_->entries.begin(), shared_->entries.end(), [](const auto& e) {
            return e.second.asking && !e.second.trying && !e.second.turned_away;
        }));
}

// Counts the waiting connections that have seen the latest version and whose wake time is still
// ahead, so they have nothing to do until time passes or something changes.
size_t LoginGate::resting() const {
    std::lock_guard lock(shared_->mutex);
    const MonotonicInstant now = shared_->clock.now();
    return static_cast<size_t>(
        std::count_if(shared_->entries.begin(), shared_->entries.end(), [&](const auto& e) {
            return e.second.asking && !e.second.trying && !e.second.turned_away &&
                   e.second.seen_version == shared_->version && e.second.wake_at > now;
        }));
}

}  // namespace quorvane::host
