// Injection of viewer input into this machine's display, behind an interface so that the
// host's input logic runs against a recording double in tests.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "os/input_target.h"
#include "proto/session_records.h"

namespace quorvane::os {

class LocalInput {
  public:
    virtual ~LocalInput() = default;
    // Injects one event, pointer positions spread over `target`. An error means the display
    // did not take the event (it is lost); `Closed` among its kinds means the display
    // connection is gone and this object should be replaced.
    virtual Status inject(const quorvane::proto::InputEvent& event, const TargetRect& target) = 0;
};

// Opens injection through XTest on the X display named `display` (empty: $DISPLAY).
Result<std::unique_ptr<LocalInput>> open_xtest_input(const std::string& display = {});

}  // namespace quorvane::os
