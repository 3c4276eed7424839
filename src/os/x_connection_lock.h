// One lock for opening X connections, shared by every backend that opens one.
#pragma once

#include <mutex>

namespace quorvane::os {

// Held while an X connection is opened, by our own code or by a library that opens its own
// (glfwInit, a PulseAudio context, a VAAPI device without a render node): libXau, which xcb and
// Xlib ask for the display's authority, keeps the authority file name in one unguarded buffer, so
// threads connecting at once free it under each other.
[[nodiscard]] std::unique_lock<std::mutex> lock_x_connections();

// libXau also frees that buffer when the process exits, from an exit handler it registers at
// its first use. A thread that keeps a connection (the clipboard's, reconnecting after the
// display went away) may be opening one just then. Called after a connection has been opened
// under the lock, this registers a later exit handler, which runs first: from the start of the
// exit on, the lock is never given again.
void keep_x_connections_closed_at_exit();

}  // namespace quorvane::os
