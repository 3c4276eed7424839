// The tasks alive on one execution context, so that a runtime that shuts down
// can cancel them all and let their cleanup run before its threads stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <asio/execution_context.hpp>

namespace quorvane::detail {

class TaskStateBase;

class TaskRegistry : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;

    explicit TaskRegistry(asio::execution_context& context);

    // Records a task; true when the registry is closed (the task must be
    // cancelled at once).
    bool add(const std::shared_ptr<TaskStateBase>& task);
    void remove(TaskStateBase* task);

    // Cancels every task and every task added from now on.
    void close_and_cancel_all();
    // Blocks until no task is left or `limit` has passed; true when none is left.
    bool wait_empty_for(std::chrono::steady_clock::duration limit);
    size_t size() const;

  private:
    void shutdown() override {}

    mutable std::mutex mutex_;
    std::condition_variable emptied_;
    std::unordered_map<TaskStateBase*, std::weak_ptr<TaskStateBase>> tasks_;
    bool closed_ = false;
};

TaskRegistry& task_registry(asio::execution_context& context);

}  // namespace quorvane::detail
