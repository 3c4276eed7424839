// The capture thread's second picture source: the greeter or lock screen as
// the input broker copies it into the secure frame file. Entered when the
// monitor cannot be captured or its capture is lost; streams until the secure
// desktop goes away.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "desktop/capture/capture_control.h"
#include "desktop/capture/capture_thread.h"

namespace quorvane::capture {

enum class SecureOutcome {
    Stopped,  // `stop` was set or the session's receiver is gone
    Closed,   // no secure-desktop frame came, or the secure desktop went away
};

Result<SecureOutcome> capture_secure_desktop(CaptureControl& control, uint32_t fps,
                                             CaptureOutput& output,
                                             const CaptureEnvironment& environment);

}  // namespace quorvane::capture
