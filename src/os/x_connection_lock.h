// One lock for opening X connections, shared by every backend that opens one.
#pragma once

#include <mutex>

namespace quorvane::os {

// Held while an X connection is opened, by our own code or by a library that opens its own
// (glfwInit, a PulseAudio context, a VAAPI device without a render node): libXau, which xcb and
// Xlib ask for the display's authority, keeps the authority file name in one unguarded buffer, so
// threads connecting at once free it under each other. Once the process has begun to exit, it
// is never given again.
[[nodiscard]] std::unique_lock<std::mutex> lock_x_connections();

}  // namespace quorvane::os
