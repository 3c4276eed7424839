/*
 * Producers append closures to one mutex-guarded deque, and a single thread pops them in order and
 * runs them with the mutex released, so a slow injector blocks neither callers nor further
 * queuing. Each job holds its own shared reference to the injector that was current when it was
 * queued. Replacing the injector therefore never redirects input already waiting.
 */
#include "desktop/input/input_carrier.h"

#include <utility>

namespace quorvane::input {

InputCarrier::InputCarrier(InputInjectorOptions options) : options_(std::move(options)) {
    thread_ = std::thread([this] { run(); });
}

InputCarrier::~InputCarrier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::shared_ptr<InputInjector> InputCarrier::injector_locked() {
    if (!injector_) {
        injector_ = std::make_shared<InputInjector>(options_);
    }
    return injector_;
}

InputInjector* InputCarrier::injector() {
    std::lock_guard lock(mutex_);
    return injector_.get();
}

std::shared_ptr<InputInjector> InputCarrier::shared_injector() {
    std::lock_guard lock(mutex_);
    return injector_locked();
}

uint64_t InputCarrier::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool InputCarrier::carry(const InputAim& aim, const InputEvent& event, bool must) {
    {
        std::lock_guard lock(mutex_);
        // Only droppable events are refused here, yet releases count too: at 2048 waiting, a
        // release makes it 2049, and presses are refused until the count is back to 2047.
        if (!must && queued_events_ >= kCarriedInputLimit) {
            ++dropped_;
            dropped_log_.update(dropped_, std::chrono::steady_clock::now());
            return false;
        }
        ++queued_events_;
        jobs_.push_back([this, injector = injector_locked(), aim, event] {
            {
                // Uncounted before injecting, so an event stuck in the injector takes no room in
                // the limit.
                std::lock_guard taken(mutex_);
                --queued_events_;
            }
            injector->set_target(aim.rect);
            injector->set_screen(aim.screen);
            injector->inject_input(event);
        });
    }
    wake_.notify_one();
    return true;
}

void InputCarrier::queue(std::function<void(InputInjector&)> job) {
    {
        std::lock_guard lock(mutex_);
        // Not added to `queued_events_`, so these jobs are neither limited nor dropped.
        jobs_.push_back([injector = injector_locked(), job = std::move(job)] { job(*injector); });
    }
    wake_.notify_one();
}

void InputCarrier::drop_injector() {
    std::lock_guard lock(mutex_);
    if (!injector_) {
        return;
    }
    // The last holder is this job, so the injector ends on the carrier's thread, after what was
    // queued for it.
    jobs_.push_back([injector = std::exchange(injector_, nullptr)]() mutable { injector.reset(); });
    wake_.notify_one();
}

void InputCarrier::wait_carried() {
    std::unique_lock lock(mutex_);
    // The last job leaves the deque before it runs, so an empty deque alone would end the wait too
    // early.
    idle_.wait(lock, [this] { return jobs_.empty() && !running_job_; });
}

void InputCarrier::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            break;  // stopping, and everything queued is carried out
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_job_ = true;
        lock.unlock();
        job();
        // Cleared while unlocked and still marked running: an injector's destructor can block, and
        // `wait_carried` must cover it.
        job = nullptr;  // what it held (an injector it was the last to hold) goes here
        lock.lock();
        running_job_ = false;
        if (jobs_.empty()) {
            idle_.notify_all();
        }
    }
    std::shared_ptr<InputInjector> last = std::move(injector_);
    lock.unlock();
    last.reset();
}

}  // namespace quorvane::input
