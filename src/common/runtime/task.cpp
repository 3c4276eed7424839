/*
 * Keeps the tasks alive on one execution context and carries a task's abort and end between
 * threads. A new task is added through register_task, and mark_finished takes it out again, which
 * is what wait_empty_for waits for. The registry's mutex and a task's own are never held together
 * here.
 */
#include "common/runtime/task.h"

#include <vector>

#include <asio/post.hpp>
#include <asio/query.hpp>

#include "common/runtime/task_registry.h"

namespace quorvane::detail {

asio::execution_context::id TaskRegistry::id;

TaskRegistry::TaskRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

bool TaskRegistry::add(const std::shared_ptr<TaskStateBase>& task) {
    std::lock_guard lock(mutex_);
    // The weak pointer keeps no task alive. A task added after closing is recorded too, so
    // wait_empty_for still waits for its cleanup.
    tasks_.emplace(task.get(), task);
    return closed_;
}

void TaskRegistry::remove(TaskStateBase* task) {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
    if (tasks_.empty()) {
        emptied_.notify_all();
    }
}

void TaskRegistry::close_and_cancel_all() {
    // Strong references are gathered under the lock and used after it, so no abort runs while
    // mutex_ is held.
    std::vector<std::shared_ptr<TaskStateBase>> alive;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& [key, weak] : tasks_) {
            if (auto task = weak.lock()) {
                alive.push_back(std::move(task));
            }
        }
    }
    for (auto& task : alive) {
        task->request_abort();
    }
}

bool TaskRegistry::wait_empty_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, limit, [&] { return tasks_.empty(); });
}

size_t TaskRegistry::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

TaskRegistry& task_registry(asio::execution_context& context) {
    return asio::use_service<TaskRegistry>(context);
}

void TaskStateBase::request_abort() {
    if (abort_requested_.exchange(true)) {
        return;
    }
    // The signal may be emitted on the strand only, so the abort is posted there; `self` keeps the
    // state alive until then.
    asio::post(strand, [self = shared_from_this()] {
        {
            std::lock_guard lock(self->mutex);
            if (self->finished) {
                return;
            }
        }
        self->signal.emit(asio::cancellation_type::all);
    });
}

bool TaskStateBase::is_finished() const {
    std::lock_guard lock(mutex);
    return finished;
}

void TaskStateBase::wait_finished() const {
    std::unique_lock lock(mutex);
    finished_cv.wait(lock, [&] { return finished; });
}

void TaskStateBase::mark_finished() {
    {
        std::lock_guard lock(mutex);
        finished = true;
        joiners.wake_all();
        finished_cv.notify_all();
    }
    // Removed only after `finished` is set, so an emptied registry means its tasks have ended.
    if (registry != nullptr) {
        registry->remove(this);
    }
}

asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
    // Unwraps one strand: a task spawned inside another gets the executor beneath its parent's
    // strand.
    if (const auto* strand = executor.target<TaskStrand>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

bool register_task(const std::shared_ptr<TaskStateBase>& task) {
    auto& context = asio::query(task->strand, asio::execution::context);
    // Set before the coroutine starts, since mark_finished reads it without a lock.
    task->registry = &task_registry(context);
    return task->registry->add(task);
}

}  // namespace quorvane::detail
