/*
 * Numbers monitors from 1 in order of first asking; as no entry is ever erased, the map's size
 * yields each fresh number.
 */
#include "os/x11/monitor_numbers.h"

namespace quorvane::os {

uint32_t MonitorNumbers::number_of(MonitorIdentity monitor) {
    std::lock_guard lock(mutex_);
    const auto [entry, added] =
        given_.try_emplace(monitor, static_cast<uint32_t>(given_.size()) + 1);
    return entry->second;
}

}  // namespace quorvane::os
