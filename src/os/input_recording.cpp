/*
 * Every recorder from one factory writes to the same record, so its counts and events add up
 * across reopenings.
 */
#include "os/input_recording.h"

namespace quorvane::os {

RecordingInput::RecordingInput(std::shared_ptr<InputRecord> record) : record_(std::move(record)) {
    ++record_->opened;
}

RecordingInput::~RecordingInput() {
    ++record_->closed;
}

Status RecordingInput::inject(const quorvane::proto::InputEvent& event, const TargetRect& target) {
    // Read on each call, so refusal can be switched while a recorder is open.
    if (record_->refuse) {
        return fail("ввод отклонён", ErrorKind::Io);
    }
    record_->injected.push_back({event, target});
    return {};
}

std::function<Result<std::unique_ptr<LocalInput>>()> recording_input_factory(
    std::shared_ptr<InputRecord> record) {
    return [record]() -> Result<std::unique_ptr<LocalInput>> {
        // Tested before construction, so a failed opening leaves `opened` unchanged.
        if (record->unavailable) {
            return fail("нет дисплея", ErrorKind::NotFound);
        }
        return std::make_unique<RecordingInput>(record);
    };
}

}  // namespace quorvane::os
