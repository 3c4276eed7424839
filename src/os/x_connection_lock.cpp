#include "os/x_connection_lock.h"

#include <cstdlib>

namespace quorvane::os {
namespace {

std::mutex& connections_mutex() {
    static std::mutex mutex;
    return mutex;
}

// libXau frees that buffer again when the process ends. A thread that keeps a connection
// (the clipboard's, reconnecting after the display went away) may be opening one just then:
// from the start of the exit on, the lock stays taken, so no connection is opened while the
// libraries end.
void hold_while_exiting() {
    connections_mutex().lock();
}

}  // namespace

std::unique_lock<std::mutex> lock_x_connections() {
    static const bool held_at_exit = [] { return std::atexit(hold_while_exiting) == 0; }();
    (void)held_at_exit;
    return std::unique_lock(connections_mutex());
}

}  // namespace quorvane::os
