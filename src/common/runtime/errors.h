// The runtime's own failures. Callers recognise them by kind; the texts are the
// ones users and logs see.
#pragma once

#include <string>

#include "common/error.h"

namespace quorvane {

// A task, or the operation it was waiting on, was cancelled before it ended.
inline Error task_cancelled() {
    return Error("task was cancelled", ErrorKind::Cancelled);
}

// A deadline set with `with_timeout` or `with_deadline` passed first.
inline Error deadline_elapsed() {
    return Error("deadline has elapsed", ErrorKind::Timeout);
}

// A receive on a channel that is closed and holds nothing more.
inline Error channel_closed() {
    return Error("channel closed", ErrorKind::Closed);
}

// A send on a channel whose receiving side is closed or gone.
inline Error send_on_closed_channel() {
    return Error("sending on a closed channel", ErrorKind::Closed);
}

// Blocking work that ended with an exception; `cause` says what it threw.
inline Error background_task_failed(std::string cause) {
    return Error(std::move(cause)).context("background task failed");
}

// A stream that ended before the bytes a reader needed had arrived.
inline Error early_eof() {
    return Error("early eof", ErrorKind::EarlyEof);
}

}  // namespace quorvane
