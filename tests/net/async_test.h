// Runs coroutines of a test on a multi-threaded io_context and waits for them.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace quorvane_net::test {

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
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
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

}  // namespace quorvane_net::test
