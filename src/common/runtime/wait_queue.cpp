/*
 * Keeps waiters in arrival order and hands each completion out once, whether a wake or a
 * cancellation claims it first.
 */
#include "common/runtime/wait_queue.h"

namespace quorvane::detail {

void WaitQueue::push(const std::shared_ptr<Waiter>& waiter) {
    waiter->position = waiters_.insert(waiters_.end(), waiter);
    waiter->queued = true;
}

bool WaitQueue::wake_one() {
    if (waiters_.empty()) {
        return false;
    }
    auto completion = remove(*waiters_.front());
    completion(std::error_code());
    return true;
}

void WaitQueue::wake_all() {
    while (wake_one()) {
    }
}

WaitCompletion WaitQueue::remove(Waiter& waiter) {
    if (!waiter.queued) {
        return {};
    }
    // The flag is cleared and the completion moved out before the erase, which may drop the last
    // reference.
    waiter.queued = false;
    WaitCompletion completion = std::move(waiter.complete);
    waiters_.erase(waiter.position);  // may destroy `waiter`
    return completion;
}

}  // namespace quorvane::detail
