// Places for showing a login frame, known devices, and the checks of their proofs.
#include "desktop/host/login_gate_shared.h"

namespace quorvane::host {

bool LoginGate::Shared::is_known_locked(const std::string& device) const {
    return std::any_of(known_devices.begin(), known_devices.end(),
                       [&](const KnownDevice& known) { return known.device == device; });
}

bool LoginGate::Shared::is_device_address_locked(const Source& source) const {
    return std::any_of(known_devices.begin(), known_devices.end(),
                       [&](const KnownDevice& known) { return known.from == source; });
}

bool LoginGate::Shared::displaced_lately_locked(
    const Source& source, MonotonicInstant now,
    std::optional<MonotonicInstant> SourceRecord::*kind) const {
    const auto record = sources.find(Claimant(source));
    return record != sources.end() && record->second.*kind &&
           now - *(record->second.*kind) < kDisplacedPause;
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

bool LoginGate::knows_device(const std::string& device) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->is_known_locked(device);
}

size_t LoginGate::proving() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->proving.size();
}

}  // namespace quorvane::host
