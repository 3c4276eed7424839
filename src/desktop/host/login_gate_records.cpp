// What the gate remembers of addresses and known devices, within bounds of its own.
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

// Remembers failures and last attempts by address or device, and folds the records it evicts into
// hashed buckets. record_locked starts a new record from its claimant's bucket, so eviction does
// not wipe out a count of failures; claimants that share a bucket share what it holds.
CoarseRecord& LoginGate::Shared::bucket_locked(const Claimant& claimant) {
    return coarse[(std::hash<Claimant>()(claimant) ^ bucket_seed) % coarse.size()];
}

SourceRecord& LoginGate::Shared::record_locked(const Claimant& claimant, MonotonicInstant now) {
    if (auto found = sources.find(claimant); found != sources.end()) {
        return found->second;
    }
    // This can erase records of claimants without an entry, so a reference from an earlier call
    // must not be relied on across this one.
    if (sources.size() >= kMaxAttemptSources) {
        forget_sources_locked(now);
    }
    SourceRecord& record = sources[claimant];
    const CoarseRecord& kept = bucket_locked(claimant);
    record.failures = kept.failures;
    record.last_attempt = kept.last_attempt;
    return record;
}

void LoginGate::Shared::forget_sources_locked(MonotonicInstant now) {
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
    // The pass above drops only records without failures; those with failures are touched only if
    // it made no room.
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
    // Evicting up to an eighth at once spares the next newcomers the sort. It is 0 when every
    // record is busy, and nothing is evicted then.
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
                      idle_records.begin() + static_cast<std::ptrdiff_t>(room), idle_records.end(),
                      staler);
    for (size_t i = 0; i < room; ++i) {
        const Record stalest = idle_records[i];
        if (stalest->second.failures != 0) {
            CoarseRecord& kept = bucket_locked(stalest->first);
            // The higher count wins, so merging never lowers one: a bucket at 3 takes a record's
            // 5, while one at 7 stays.
            kept.failures = std::max(kept.failures, stalest->second.failures);
            if (stalest->second.last_attempt) {
                kept.last_attempt = std::max(kept.last_attempt.value_or(MonotonicInstant::min()),
                                             *stalest->second.last_attempt);
            }
        }
        // Erasing from a map leaves its other iterators valid, so the rest of idle_records can
        // still be used.
        sources.erase(stalest);
    }
}

}  // namespace quorvane::host
