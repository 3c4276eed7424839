// How the main window tells the presence monitor which computers to watch.
#pragma once

#include <string>
#include <vector>

#include "common/runtime/watch.h"
#include "net/rendezvous/presence.h"

namespace quorvane::net::rendezvous {

// Offers `server` and `addresses` (in the order the window shows them) to the monitor. When
// both equal what the monitor has, nothing happens and nobody is woken. Otherwise the map
// forgets every entry (new server) or those no longer listed, a new address gets a "not yet
// checked" entry, and the monitor is woken. Only one thread (the GUI's) may call it.
void set_presence_targets(WatchSender<PresenceTargets>& link, const PresenceMap& presence,
                          std::string server, std::vector<std::string> addresses);

}  // namespace quorvane::net::rendezvous
