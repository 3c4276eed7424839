/*
 * Keeps one process-wide mutex for opening X connections and registers, once, an exit handler that
 * locks it for good, so later openers block.
 */
#include "os/x_connection_lock.h"

#include <cstdlib>

namespace quorvane::os {
namespace {

std::mutex& connections_mutex() {
    static std::mutex mutex;
    return mutex;
}

void hold_while_exiting() {
    connections_mutex().lock();
}

}  // namespace

std::unique_lock<std::mutex> lock_x_connections() {
    return std::unique_lock(connections_mutex());
}

void keep_x_connections_closed_at_exit() {
    static const bool held_at_exit = [] { return std::atexit(hold_while_exiting) == 0; }();
    (void)held_at_exit;
}

}  // namespace quorvane::os
