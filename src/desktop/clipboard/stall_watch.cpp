#include "desktop/clipboard/stall_watch.h"

#include "common/runtime/timeout.h"

namespace quorvane::clipboard {

asio::awaitable<Status> StallWatch::stalled() {
    for (;;) {
        // Between pieces no deadline runs, and any piece that starts later ends its wait
        // later than one wait from now.
        const auto until = in_piece_ ? deadline_ : Clock::now() + wait_;
        Status slept = co_await sleep_until(until);
        QV_CO_TRY(std::move(slept));
        if (in_piece_ && Clock::now() >= deadline_) {
            co_return fail("Передача остановилась");
        }
    }
}

}  // namespace quorvane::clipboard
