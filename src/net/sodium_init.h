// libsodium must be initialised once per process before its generators and
// group operations are used; every caller here goes through this.
#pragma once

namespace quorvane_net {

// Initialises libsodium on first use; safe from any thread. Aborts the
// process when the library cannot start (no system random source).
void ensure_sodium();

}  // namespace quorvane_net
