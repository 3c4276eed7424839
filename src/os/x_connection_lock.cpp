#include "os/x_connection_lock.h"

namespace quorvane::os {

std::unique_lock<std::mutex> lock_x_connections() {
    static std::mutex mutex;
    return std::unique_lock(mutex);
}

}  // namespace quorvane::os
