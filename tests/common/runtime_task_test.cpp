#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime/blocking.h"
#include "common/runtime/channel.h"
#include "common/runtime/runtime.h"
#include "common/runtime/task.h"
#include "common/runtime/thread.h"
#include "common/runtime/timeout.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Long enough that nothing in a test ever waits for it to pass.
constexpr auto forever = std::chrono::hours(1);
// How long a test waits for something that must happen promptly before it
// reports a failure instead of hanging.
constexpr auto patience = std::chrono::seconds(20);

// Fulfils its promise when destroyed: proof that a task's stack unwound.
struct Cleanup {
    explicit Cleanup(std::shared_ptr<std::promise<void>> done) : done_(std::move(done)) {}
    ~Cleanup() { done_->set_value(); }
    std::shared_ptr<std::promise<void>> done_;
};

asio::awaitable<Status> wait_in_timer(std::shared_ptr<std::promise<void>> started,
                                      std::shared_ptr<std::promise<void>> cleaned) {
    Cleanup cleanup(std::move(cleaned));
    started->set_value();
    co_return co_await sleep_for(forever);
}

asio::awaitable<Result<int>> wait_in_recv(Receiver<int> receiver,
                                          std::shared_ptr<std::promise<void>> started,
                                          std::shared_ptr<std::promise<void>> cleaned) {
    Cleanup cleanup(std::move(cleaned));
    started->set_value();
    co_return co_await receiver.recv();
}

asio::awaitable<Result<int>> answer(int value) {
    co_return value;
}
asio::awaitable<Status> refuse() {
    co_return fail("отказ");
}
asio::awaitable<int> throw_logic() {
    throw std::logic_error("сломалось");
    co_return 0;
}

struct Flavors : ::testing::TestWithParam<RuntimeFlavor> {};

TEST_P(Flavors, BlockOnGivesTheTaskResult) {
    Runtime runtime(GetParam(), 2);
    EXPECT_EQ(runtime.block_on(answer(42)).value(), 42);

    auto refused = runtime.block_on(refuse());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "отказ");

    auto thrown = runtime.block_on(throw_logic());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().full(), "task failed: сломалось");
    EXPECT_FALSE(thrown.error().is(ErrorKind::Cancelled));

    // A second block_on on the same runtime works as well.
    EXPECT_EQ(runtime.block_on(answer(7)).value(), 7);
}

// Dropping a handle cancels the task wherever it waits, and the task's stack
// unwinds (its cleanup runs). Both runtimes, both kinds of wait.
TEST_P(Flavors, DroppingTheHandleCancelsAWaitingTask) {
    Runtime runtime(GetParam(), 2);
    auto [sender, receiver] = make_channel<int>(4);
    auto timer_started = std::make_shared<std::promise<void>>();
    auto timer_cleaned = std::make_shared<std::promise<void>>();
    auto recv_started = std::make_shared<std::promise<void>>();
    auto recv_cleaned = std::make_shared<std::promise<void>>();
    auto timer_done = timer_cleaned->get_future();
    auto recv_done = recv_cleaned->get_future();

    auto scenario = [&]() -> asio::awaitable<Status> {
        auto executor = co_await asio::this_coro::executor;
        {
            auto in_timer = spawn(executor, wait_in_timer(timer_started, timer_cleaned));
            auto in_recv =
                spawn(executor, wait_in_recv(std::move(receiver), recv_started, recv_cleaned));
            // Let both reach their waits, then drop both handles.
            co_await sleep_for(20ms);
        }
        // The cancelled tasks end on their own strands; give them a moment.
        for (int i = 0; i < 1000 && (timer_done.wait_for(0s) != std::future_status::ready ||
                                     recv_done.wait_for(0s) != std::future_status::ready);
             ++i) {
            co_await sleep_for(1ms);
        }
        co_return Status{};
    };
    ASSERT_TRUE(runtime.block_on(scenario()));
    EXPECT_EQ(timer_started->get_future().wait_for(0s), std::future_status::ready);
    EXPECT_EQ(timer_done.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(recv_done.wait_for(patience), std::future_status::ready);
    // The receiver went with the task: the channel is closed for senders.
    EXPECT_TRUE(sender.is_closed());
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, Flavors, ::testing::Values(RuntimeFlavor::CurrentThread, RuntimeFlavor::MultiThread),
    [](const auto& param_info) {
        return param_info.param == RuntimeFlavor::CurrentThread ? "CurrentThread" : "MultiThread";
    });

TEST(Task, AbortAndJoinGiveTaskWasCancelled) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto started = std::make_shared<std::promise<void>>();
    auto cleaned = std::make_shared<std::promise<void>>();
    auto handle = runtime.spawn(wait_in_timer(started, cleaned));
    started->get_future().wait();
    handle.abort();
    auto joined = handle.blocking_join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().full(), "task was cancelled");
    EXPECT_TRUE(joined.error().is(ErrorKind::Cancelled));
    EXPECT_TRUE(handle.is_finished());
}

TEST(Task, DetachedTaskRunsToItsEnd) {
    Runtime runtime(RuntimeFlavor::MultiThread, 2);
    auto [sender, receiver] = make_channel<int>(1);
    auto deliver = [](Sender<int> out) -> asio::awaitable<Status> {
        co_await sleep_for(10ms);
        co_return co_await out.send(5);
    };
    runtime.spawn(deliver(std::move(sender))).detach();
    EXPECT_EQ(receiver.blocking_recv().value(), 5);
}

asio::awaitable<Result<int>> join_child(std::shared_ptr<std::promise<void>> child_cleaned) {
    auto executor = co_await asio::this_coro::executor;
    auto started = std::make_shared<std::promise<void>>();
    auto child = spawn(executor, wait_in_timer(started, child_cleaned));
    auto quick = spawn(executor, answer(3));
    co_return co_await quick.join();
    // `child` is dropped here, with the parent's frame.
}

TEST(Task, ChildHandleDiesWithItsParent) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto cleaned = std::make_shared<std::promise<void>>();
    auto child_done = cleaned->get_future();
    EXPECT_EQ(runtime.block_on(join_child(cleaned)).value(), 3);
    // The child was cancelled when its handle went; shutting the runtime down
    // runs what is left of it.
    runtime.shutdown();
    EXPECT_EQ(child_done.wait_for(0s), std::future_status::ready);
}

TEST(Task, ShutdownCancelsDetachedTasksAndRunsTheirCleanup) {
    auto cleaned = std::make_shared<std::promise<void>>();
    auto done = cleaned->get_future();
    {
        Runtime runtime(RuntimeFlavor::MultiThread, 2);
        auto started = std::make_shared<std::promise<void>>();
        runtime.spawn(wait_in_timer(started, cleaned)).detach();
        started->get_future().wait();
    }
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

// Tasks that sleep for ever, counting how many began and how many unwound.
struct Unwound {
    std::atomic<int> began{0};
    std::atomic<int> ended{0};
};

asio::awaitable<Status> count_and_sleep(std::shared_ptr<Unwound> counts) {
    counts->began += 1;
    struct Leave {
        Unwound& counts;
        ~Leave() { counts.ended += 1; }
    } leave{*counts};
    co_return co_await sleep_for(forever);
}

// Tasks started from another thread while the runtime shuts down: each is hooked to its
// cancellation on its own strand, never beside the shutdown's abort (which a sanitizer sees), and
// every one that began has unwound once the runtime is gone.
TEST(Task, TasksStartedDuringShutdownAreCancelledAndUnwind) {
    auto counts = std::make_shared<Unwound>();
    {
        Runtime runtime(RuntimeFlavor::MultiThread, 4);
        std::thread starter([&] {
            for (int i = 0; i < 5000; ++i) {
                runtime.spawn(count_and_sleep(counts)).detach();
            }
        });
        while (counts->began < 200) {
            std::this_thread::yield();
        }
        runtime.shutdown(patience);
        starter.join();
    }
    EXPECT_GE(counts->began.load(), 200);
    EXPECT_EQ(counts->ended.load(), counts->began.load());
}

TEST(Task, BlockOnFromInsideItsRuntimeIsRefused) {
    Runtime runtime(RuntimeFlavor::MultiThread, 1);
    auto nested = [&]() -> asio::awaitable<Status> {
        auto inner = runtime.block_on(answer(1));
        co_return inner ? Status{} : fail(inner.error());
    };
    auto outcome = runtime.block_on(nested());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full(), "block_on called from inside its own runtime");
}

TEST(SpawnBlocking, RunsOffTheRuntimeThreadAndGivesTheResult) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    const auto runtime_thread = std::this_thread::get_id();
    auto work = [&]() -> asio::awaitable<Result<bool>> {
        auto elsewhere = [&] { return std::this_thread::get_id() != runtime_thread; };
        co_return co_await spawn_blocking(elsewhere);
    };
    EXPECT_TRUE(runtime.block_on(work()).value());

    auto failing = []() -> asio::awaitable<Status> {
        co_return co_await spawn_blocking([]() -> Status { throw std::runtime_error("диск"); });
    };
    auto failed = runtime.block_on(failing());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "background task failed");
    EXPECT_EQ(failed.error().full(), "background task failed: диск");

    // Work that returns a Result passes its error through unchanged.
    auto refusing = []() -> asio::awaitable<Result<int>> {
        co_return co_await spawn_blocking([]() -> Result<int> { return fail("нет"); });
    };
    EXPECT_EQ(runtime.block_on(refusing()).error().full(), "нет");
}

TEST(SpawnBlocking, CancelledWaitEndsAtOnce) {
    Runtime runtime(RuntimeFlavor::CurrentThread);
    auto [release_sender, release_receiver] = make_channel<int>(1);
    auto waiter = [](Receiver<int> release) -> asio::awaitable<Result<int>> {
        // The blocking work waits for the test; the task gives up first. (The
        // work is named before the co_await: g++ 12 duplicates a lambda with
        // move-only captures written inside a co_await expression.)
        auto work = [release = std::move(release)]() mutable { return release.blocking_recv(); };
        co_return co_await with_timeout(spawn_blocking(std::move(work)), 20ms);
    };
    auto outcome = runtime.block_on(waiter(std::move(release_receiver)));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().full(), "deadline has elapsed");
    // The abandoned work still ends once released.
    EXPECT_TRUE(release_sender.blocking_send(1));
}

// A runtime that shuts down does not wait without end for blocking work that never returns
// (a read a server holds open): the work is left behind and still ends once released.
TEST(SpawnBlocking, ShutdownLeavesWorkThatNeverEndsBehind) {
    auto [release_sender, release_receiver] = make_channel<int>(1);
    std::promise<void> work_started;
    auto running = work_started.get_future();
    {
        Runtime runtime(RuntimeFlavor::MultiThread, 2);
        auto waiter = [](Receiver<int> release,
                         std::promise<void> started) -> asio::awaitable<Result<int>> {
            auto work = [release = std::move(release), started = std::move(started)]() mutable {
                started.set_value();
                return release.blocking_recv();
            };
            co_return co_await spawn_blocking(std::move(work));
        };
        auto task = runtime.spawn(waiter(std::move(release_receiver), std::move(work_started)));
        running.wait();
        runtime.shutdown(100ms);
        EXPECT_TRUE(task.is_finished());
    }
    EXPECT_TRUE(release_sender.blocking_send(1));
}

TEST(RuntimeErrors, TextsAndKinds) {
    struct Case {
        Error error;
        const char* text;
        ErrorKind kind;
    } cases[] = {
        {task_cancelled(), "task was cancelled", ErrorKind::Cancelled},
        {deadline_elapsed(), "deadline has elapsed", ErrorKind::Timeout},
        {channel_closed(), "channel closed", ErrorKind::Closed},
        {send_on_closed_channel(), "sending on a closed channel", ErrorKind::Closed},
        {early_eof(), "early eof", ErrorKind::EarlyEof},
        {background_task_failed("x"), "background task failed", ErrorKind::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    }
}

TEST(Threads, NamesAreCutTo15BytesOnCharacterBoundaries) {
    struct Case {
        const char* name;
        const char* cut;
    } cases[] = {
        {"capture", "capture"},
        {"encoder-events", "encoder-events"},
        {"input-permission", "input-permissio"},
        {"clipboard-os-watcher", "clipboard-os-wa"},
        // 14 ASCII bytes then a two-byte letter: the letter would be split.
        {"abcdefghijklmnж", "abcdefghijklmn"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cut_thread_name(c.name), c.cut) << c.name;
    }
}

TEST(Threads, SpawnedThreadsCarryTheirNames) {
    std::string seen;
    auto thread = spawn_thread("input-permission", [&] { seen = current_thread_name(); });
    thread.join();
    EXPECT_EQ(seen, "input-permissio");

    // The test program's main thread is named when a runtime starts there, inside the
    // program only: the system's name of that thread is the process's name, which stays;
    // worker threads carry the runtime's name.
    std::string worker_name;
    if (is_main_thread()) {
        const auto process_name = [] {
            std::string name;
            std::getline(std::ifstream("/proc/self/comm"), name);
            return name;
        };
        const std::string executable =
            cut_thread_name(std::filesystem::read_symlink("/proc/self/exe").filename().string());
        Runtime runtime(RuntimeFlavor::MultiThread, 1);
        EXPECT_EQ(current_thread_name(), "main");
        EXPECT_EQ(process_name(), executable);
        auto probe = []() -> asio::awaitable<Result<std::string>> {
            co_return current_thread_name();
        };
        worker_name = runtime.block_on(probe()).value();
        EXPECT_EQ(worker_name, "runtime-worker");
    }
}

}  // namespace
}  // namespace quorvane
