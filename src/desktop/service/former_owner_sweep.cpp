/*
 * Repeats a time-limited sweep on its own thread until the object is destroyed.
 */
#include "desktop/service/former_owner_sweep.h"

#include "common/runtime/thread.h"

namespace quorvane::service {

FormerOwnerSweep::FormerOwnerSweep(Sweep sweep, std::chrono::milliseconds attempt,
                                   std::chrono::milliseconds pause)
    : sweep_(std::move(sweep)), attempt_(attempt), pause_(pause) {
    thread_ = spawn_thread("owner-sweep", [this] { run(); });
}

FormerOwnerSweep::~FormerOwnerSweep() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the change cannot fall between the thread's test and its wait
        // and lose the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void FormerOwnerSweep::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Sweeping without the lock lets the destructor set the flag that `bounds` points to.
        lock.unlock();
        const os::RemovalBounds bounds{std::chrono::steady_clock::now() + attempt_, &stopping_};
        sweep_(bounds);
        lock.lock();
        wake_.wait_for(lock, pause_, [this] { return stopping_.load(); });
    }
}

}  // namespace quorvane::service
