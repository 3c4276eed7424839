#include "desktop/host/unauthenticated_gate.h"

namespace quorvane::host {

UnauthenticatedGate::Pass& UnauthenticatedGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        places_ = std::move(other.places_);
        address_ = other.address_;
    }
    return *this;
}

void UnauthenticatedGate::Pass::release() {
    if (auto places = std::move(places_)) {
        std::lock_guard lock(places->mutex);
        --places->in_use;
        auto found = places->by_address.find(address_);
        if (--found->second == 0) {
            places->by_address.erase(found);
        }
    }
}

std::optional<UnauthenticatedGate::Pass> UnauthenticatedGate::try_enter(
    const asio::ip::address& address) {
    std::lock_guard lock(places_->mutex);
    if (places_->in_use >= limit_) {
        return std::nullopt;
    }
    size_t& from_address = places_->by_address[address];
    if (from_address >= per_address_) {
        return std::nullopt;
    }
    ++from_address;
    ++places_->in_use;
    return Pass(places_, address);
}

size_t UnauthenticatedGate::in_use() const {
    std::lock_guard lock(places_->mutex);
    return places_->in_use;
}

size_t UnauthenticatedGate::in_use_by(const asio::ip::address& address) const {
    std::lock_guard lock(places_->mutex);
    auto found = places_->by_address.find(address);
    return found == places_->by_address.end() ? 0 : found->second;
}

}  // namespace quorvane::host
