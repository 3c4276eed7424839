// The wait at the end of a transfer until the receiver has acknowledged all of it. What was
// written may still be on its way long after the last write (a slow link holds up to a stream
// window in flight), so the wait goes on while acknowledgements come; but each wait must bring
// a real piece, else a receiver acknowledging a byte now and then holds the transfer for ever.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/timeout.h"
#include "desktop/clipboard/status.h"

namespace quorvane::clipboard {

// What one wait must bring at least: a piece as the sender writes them, or all that is left.
inline constexpr uint64_t kAcknowledgedPerWait = 65536;
// How often the status line is renewed meanwhile: well within the time it stays shown.
inline constexpr std::chrono::seconds kFinishStatusPeriod{2};

// Ends `send` (a stream on which `written` bytes were written) and waits until the receiver
// acknowledged all of it. Fails with "Нет подтверждения буфера" (a time-out) when a wait brings
// less than `kAcknowledgedPerWait` (or than what was left); the status line shows the
// acknowledged part meanwhile.
template <class Stream>
asio::awaitable<Status> finish_while_acknowledged(Stream& send, uint64_t written,
                                                  std::chrono::steady_clock::duration wait) {
    using Clock = std::chrono::steady_clock;
    Result<uint64_t> before = co_await send.acknowledged();
    uint64_t acknowledged = QV_CO_TRY(std::move(before));
    for (;;) {
        const auto wait_end = Clock::now() + wait;
        // With nothing left but the end itself, a wait without it is a stall.
        const uint64_t owed = std::max<uint64_t>(
            1, std::min(kAcknowledgedPerWait, written - std::min(acknowledged, written)));
        for (auto now = Clock::now(); now < wait_end; now = Clock::now()) {
            Status finished = co_await with_deadline(send.finish(),
                                                     std::min(wait_end, now + kFinishStatusPeriod));
            if (finished || !finished.error().is(ErrorKind::Timeout)) {
                co_return finished;
            }
            Result<uint64_t> now_acknowledged = co_await send.acknowledged();
            QV_CO_TRY(now_acknowledged);
            set_clipboard_status("подтверждение", std::min(*now_acknowledged, written), written);
        }
        Result<uint64_t> now = co_await send.acknowledged();
        QV_CO_TRY(now);
        if (*now < acknowledged || *now - acknowledged < owed) {
            co_return fail("Нет подтверждения буфера", ErrorKind::Timeout);
        }
        acknowledged = *now;
    }
}

}  // namespace quorvane::clipboard
