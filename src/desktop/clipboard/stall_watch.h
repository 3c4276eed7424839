// The stall deadline of a transfer's pieces: every piece must get through within one wait
// from its start, the time between pieces (a file being opened or read) does not count.
// One timer watches all pieces of a transfer, so a 64 KiB piece costs no timer and no race
// of its own: at a few thousand pieces a second those cost more than the piece itself.
#pragma once

#include <chrono>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime/join_result.h"
#include "common/runtime/select.h"

namespace quorvane::clipboard {

class StallWatch {
  public:
    using Clock = std::chrono::steady_clock;

    explicit StallWatch(Clock::duration wait) : wait_(wait) {}
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Called around each piece, from the work that `run` runs.
    void piece_started() {
        deadline_ = Clock::now() + wait_;
        in_piece_ = true;
    }
    void piece_ended() { in_piece_ = false; }

    // Runs `work` until it ends, or until one of its pieces has been under way for the whole
    // wait: then `work` is cancelled and this fails with "Передача остановилась".
    template <class T>
    asio::awaitable<JoinResult<T>> run(asio::awaitable<T> work) {
        in_piece_ = false;
        auto raced = co_await select(std::move(work), stalled());
        if (raced.index() == 1) {
            co_return std::unexpected(std::get<1>(std::move(raced)).error());
        }
        co_return std::get<0>(std::move(raced));
    }

  private:
    // Ends only with an error: the stall, or the cancellation of the watch.
    asio::awaitable<Status> stalled();

    Clock::duration wait_;
    // Both touched only on the strand of the task that runs `run`, as its branches are.
    Clock::time_point deadline_{};
    bool in_piece_ = false;
};

}  // namespace quorvane::clipboard
