// Sealing of secrets kept on disk (user scope), as the settings need it.
// Stand-in until the system's sealing layer lands: it seals under a key that
// lives only as long as the process.
#pragma once

#include "common/error.h"
#include "desktop/deps/text.h"

namespace quorvane::deps {

Result<Bytes> protect_data(const Bytes& plain);
Result<Bytes> unprotect_data(const Bytes& sealed);

}  // namespace quorvane::deps
