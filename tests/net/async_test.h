// Runs coroutines of a test on a multi-threaded io_context and waits for them.
// Each runs on a strand of its own, as the program's tasks do.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

// GCC 12 mistakes asio's coroutine frame allocation for a mismatched
// new/delete pair when a test coroutine returns early.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ASSERT_TRUE for coroutines of tests: a failure ends the coroutine.
#define CO_ASSERT_TRUE(condition)                                              \
    switch (0)                                                                 \
    case 0:                                                                    \
    default:                                                                   \
        if (static_cast<bool>(condition)) {                                    \
        } else                                                                 \
            co_return ::testing::internal::AssertHelper(                       \
                ::testing::TestPartResult::kFatalFailure, __FILE__, __LINE__,  \
                "Value of: " #condition "\n  Actual: false\nExpected: true") = \
                ::testing::Message()
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))

namespace quorvane::net::test {

class AsyncRunner {
  public:
    explicit AsyncRunner(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    ~AsyncRunner() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine to its end; a test that hangs fails instead.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto future = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("the test's coroutine did not finish in time");
        }
        return future.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvane::net::test
