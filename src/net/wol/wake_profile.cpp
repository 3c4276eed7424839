/*
 * Chooses how a profile wakes its computer and points a profile at one adapter of the host.
 */
#include "net/wol/wake_profile.h"

#include <fmt/core.h>

#include "net/wol/mac.h"

namespace quorvane::net::wol {

WakeMode effective_mode(const Profile& profile) {
    if (profile.mode) {
        return *profile.mode;
    }
    return profile.relay ? WakeMode::Relay : WakeMode::Auto;
}

void aim_profile_at_adapter(Profile& profile, const quorvane::proto::WakeAdapter& adapter) {
    profile.mac = adapter.mac;
    std::optional<Ipv4Addr> broadcast;
    if (adapter.ipv4) {
        broadcast = directed_broadcast_addr(adapter.ipv4->first, adapter.ipv4->second);
    }
    // The destination is replaced in both cases, so the broadcast of an earlier adapter can't stay
    // beside the new MAC.
    profile.destination = broadcast ? fmt::format("{}:{}", broadcast->to_string(), kWakePort)
                                    : std::string(kDefaultWakeDestination);
}

}  // namespace quorvane::net::wol
