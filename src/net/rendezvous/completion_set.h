// A set of operations that run at once and are taken in the order they finish. Each runs as
// a task of its own; dropping the set cancels those that have not finished, so whatever they
// hold (connections, timers) is released with it.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/runtime/channel.h"
#include "common/runtime/task.h"

namespace quorvane::net::rendezvous {

template <class T>
class CompletionSet {
  public:
    explicit CompletionSet(asio::any_io_executor executor) : executor_(std::move(executor)) {
        auto channel = make_unbounded_channel<std::optional<T>>();
        sender_ = std::move(channel.first);
        receiver_ = std::move(channel.second);
    }
    CompletionSet(CompletionSet&&) = default;
    CompletionSet& operator=(CompletionSet&&) = default;

    void start(asio::awaitable<T> operation) {
        ++outstanding_;
        tasks_.push_back(spawn(executor_, run(std::move(operation), sender_)));
    }

    // The next result to finish; nothing once every operation has finished and been taken.
    // An operation that ended abnormally (it threw) gives no result and is passed over.
    asio::awaitable<std::optional<T>> next() {
        while (outstanding_ > 0) {
            auto finished = co_await receiver_.recv();
            if (!finished) {
                co_return std::nullopt;
            }
            --outstanding_;
            if (*finished) {
                co_return std::move(**finished);
            }
        }
        co_return std::nullopt;
    }

    size_t outstanding() const { return outstanding_; }
    bool empty() const { return outstanding_ == 0; }

  private:
    static asio::awaitable<void> run(asio::awaitable<T> operation,
                                     UnboundedSender<std::optional<T>> sender) {
        std::optional<T> outcome;
        try {
            outcome.emplace(co_await std::move(operation));
        } catch (...) {
            // A cancelled or crashed operation: the set is told that it ended without result.
        }
        (void)sender.send(std::move(outcome));
    }

    asio::any_io_executor executor_;
    UnboundedSender<std::optional<T>> sender_;
    Receiver<std::optional<T>> receiver_;
    std::vector<TaskHandle<void>> tasks_;
    size_t outstanding_ = 0;
};

}  // namespace quorvane::net::rendezvous
