// The order in which a host's network adapters are ranked for waking it.
#pragma once

#include <vector>

#include "proto/session_records.h"

namespace quorvane::net::wol {

// Sorts in place, keeping equal adapters in their order: wired before the others, then
// connected before not connected, then with an IPv4 address before without.
void sort_adapters(std::vector<quorvane::proto::WakeAdapter>& adapters);

}  // namespace quorvane::net::wol
