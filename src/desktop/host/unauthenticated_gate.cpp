#include "desktop/host/unauthenticated_gate.h"

namespace quorvane::host {

UnauthenticatedGate::Pass& UnauthenticatedGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        release();
        in_use_ = std::move(other.in_use_);
    }
    return *this;
}

void UnauthenticatedGate::Pass::release() {
    if (auto in_use = std::move(in_use_)) {
        in_use->fetch_sub(1);
    }
}

std::optional<UnauthenticatedGate::Pass> UnauthenticatedGate::try_enter() {
    size_t current = in_use_->load();
    do {
        if (current >= limit_) {
            return std::nullopt;
        }
    } while (!in_use_->compare_exchange_weak(current, current + 1));
    return Pass(in_use_);
}

}  // namespace quorvane::host
