// GLFW is one library per process: the first window (or screen query) initialises it and the
// last one ends it. Every user of GLFW in this process goes through here.
#pragma once

#include "common/error.h"

namespace quorvane::os {

// Initialises GLFW when no other user holds it; GLFW's own errors go to the debug log.
Status acquire_glfw();
// Ends GLFW once its last user has let it go.
void release_glfw();

// Window hints for an OpenGL 3.3 core context, the one our widgets and pictures draw with.
void hint_gl33_core_context();

}  // namespace quorvane::os
