// A LocalInput double that records what it was asked to inject, for tests of the input logic.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "os/input_local.h"

namespace quorvane::os {

struct RecordedInput {
    quorvane::proto::InputEvent event;
    TargetRect target;
    bool operator==(const RecordedInput&) const = default;
};

// Shared between the test and every recorder it hands out, so that it outlives them.
struct InputRecord {
    std::vector<RecordedInput> injected;
    // While set, injection fails (as a display that refuses input does) and records nothing.
    bool refuse = false;
    // While set, opening a recorder fails (as without a display).
    bool unavailable = false;
    int opened = 0;
    int closed = 0;
};

class RecordingInput final : public LocalInput {
  public:
    explicit RecordingInput(std::shared_ptr<InputRecord> record);
    ~RecordingInput() override;
    Status inject(const quorvane::proto::InputEvent& event, const TargetRect& target) override;

  private:
    std::shared_ptr<InputRecord> record_;
};

// A factory of recorders writing into `record`, in the shape injectors take.
std::function<Result<std::unique_ptr<LocalInput>>()> recording_input_factory(
    std::shared_ptr<InputRecord> record);

}  // namespace quorvane::os
