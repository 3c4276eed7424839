// The line of addresses turned away for want of a place, and the places kept for them.
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

// Hands free places to waiting addresses in the order they lined up and keeps each for
// kPlaceKeptFor. Time takes effect only when keep_places_locked runs, so kept() and
// keeps_place_for() call it before they read kept_places.
void LoginGate::Shared::keep_places_locked(MonotonicInstant now) {
    std::erase_if(kept_places, [&](const auto& kept) {
        if (kept.second > now) {
            return false;
        }
        // The pause checked in line_up_locked counts from when the lapse is noticed here, not from
        // when the place ran out.
        record_locked(Claimant(kept.first), now).skipped_place = now;
        return true;
    });
    std::erase_if(in_line, [&](const auto& waiting) { return now - waiting.second >= kInLineFor; });
    const size_t taken = entries.size() + kept_places.size();
    // Unsigned, so the subtraction must not run when the places are all taken. With 10 places, 7
    // entries and 2 kept, a count of 3 drops to 1.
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

void LoginGate::Shared::line_up_locked(const Source& source, MonotonicInstant now) {
    if (holds_place_locked(source)) {
        return;
    }
    // One that let a place kept for it lapse waits its pause out of line.
    const auto record = sources.find(Claimant(source));
    if (record != sources.end() && record->second.skipped_place &&
        now - *record->second.skipped_place < kSkippedPlacePause) {
        return;
    }
    const auto found = std::find_if(in_line.begin(), in_line.end(),
                                    [&](const auto& waiting) { return waiting.first == source; });
    if (found != in_line.end()) {
        // Asking again renews the time but not the position, so an address that keeps asking is
        // not dropped after kInLineFor.
        found->second = now;
    } else if (in_line.size() < kMaxAddressesInLine) {
        in_line.emplace_back(source, now);
    }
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

}  // namespace quorvane::host
