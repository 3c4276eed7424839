/*
 * Publishes a server and target list only when they differ from the last ones, after bringing the
 * shared state map into line with them.
 */
#include "net/rendezvous/presence_targets.h"

#include <algorithm>
#include <unordered_set>

namespace quorvane::net::rendezvous {

void set_presence_targets(WatchSender<PresenceTargets>& link, const PresenceMap& presence,
                          std::string server, std::vector<std::string> addresses) {
    PresenceTargets next{std::move(server), std::move(addresses)};
    const PresenceTargets current = link.borrow();
    if (current == next) {
        return;
    }
    if (presence) {
        auto states = presence->lock();
        // States learned through another server are dropped, so every target starts again as not
        // checked.
        if (current.server != next.server) {
            states->clear();
        } else {
            const std::unordered_set<std::string> kept(next.targets.begin(), next.targets.end());
            std::erase_if(*states, [&](const auto& entry) { return !kept.contains(entry.first); });
        }
        for (const auto& address : next.targets) {
            // A target already in the map keeps its last state.
            states->try_emplace(address, PresenceState{PresenceState::kNotChecked, false, 0});
        }
    }
    link.send_replace(std::move(next));
}

}  // namespace quorvane::net::rendezvous
