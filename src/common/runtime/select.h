// Waiting for the first of several operations: a channel receive, a timer, a
// stream read. The first to finish wins and the others are cancelled; `select`
// returns only once all of them have ended, so none outlives the caller's
// frame. When several are ready at once, `select` favours none of them: it
// starts them from a branch drawn at random.
//
// The branches run on one strand: the caller's own when it has one (tasks
// from `spawn` do), so they never run beside the caller's other work; a new
// one over the caller's executor otherwise. Either way the race's books are
// kept on that strand, and the winner claims the result with a
// compare-exchange, so branches whose operations end on two threads at once
// still give one winner and wake the caller once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane {

namespace detail {
template <class T>
struct SelectValueOf {
    using type = T;
};
template <>
struct SelectValueOf<void> {
    using type = std::monostate;
};
}  // namespace detail

// What a branch gives inside the result of `select`; void becomes monostate.
template <class T>
using SelectValue = typename detail::SelectValueOf<T>::type;

namespace detail {

// A uniformly drawn branch index below `count`.
size_t random_branch(size_t count);

// The executor the branches of a race run on: `executor` itself when it is
// a strand, otherwise a new strand over it.
asio::any_io_executor branch_strand(const asio::any_io_executor& executor);

// Everything here but `decided` and `remaining` is touched on `strand` only.
template <class Variant, size_t N>
struct RaceState {
    explicit RaceState(asio::any_io_executor branch_executor)
        : strand(std::move(branch_executor)) {}

    asio::any_io_executor strand;
    std::optional<Variant> winner;
    std::exception_ptr thrown;
    std::atomic<bool> decided{false};
    std::array<asio::cancellation_signal, N> signals;
    std::array<bool, N> running{};
    std::atomic<size_t> remaining{N};
    std::move_only_function<void()> complete;
    asio::cancellation_slot caller_slot;

    void cancel_running(asio::cancellation_type_t type) {
        for (size_t i = 0; i < N; ++i) {
            if (running[i]) {
                signals[i].emit(type);
            }
        }
    }
    // The first branch to end decides; the others are told to stop.
    template <class Decide>
    void decide(Decide&& store) {
        bool undecided = false;
        if (!decided.compare_exchange_strong(undecided, true, std::memory_order_acq_rel)) {
            return;
        }
        std::forward<Decide>(store)(*this);
        cancel_running(asio::cancellation_type::all);
    }
    // The last branch to end (or be skipped) wakes the caller; what the
    // winner stored happens before that.
    void branch_skipped() { --remaining; }
    void branch_ended(size_t index) {
        running[index] = false;
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (caller_slot.is_connected()) {
                caller_slot.clear();
            }
            auto done = std::move(complete);
            done();
        }
    }
};

// The caller's cancellation may come from any thread of its executor; the
// branches hear of it on their strand.
template <class Variant, size_t N>
struct ForwardCancellation {
    std::weak_ptr<RaceState<Variant, N>> state;
    void operator()(asio::cancellation_type_t type) {
        if (auto alive = state.lock()) {
            auto strand = alive->strand;
            asio::dispatch(strand,
                           [alive = std::move(alive), type] { alive->cancel_running(type); });
        }
    }
};

template <size_t I, class Variant, size_t N, class T>
asio::awaitable<void> run_branch(std::shared_ptr<RaceState<Variant, N>> state,
                                 asio::awaitable<T> branch) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(branch);
            state->decide([](auto& s) { s.winner.emplace(std::in_place_index<I>); });
        } else {
            auto value = co_await std::move(branch);
            state->decide(
                [&](auto& s) { s.winner.emplace(std::in_place_index<I>, std::move(value)); });
        }
    } catch (...) {
        auto thrown = std::current_exception();
        state->decide([&](auto& s) { s.thrown = thrown; });
    }
}

template <class Variant, size_t N, size_t... I, class... Ts>
std::array<std::move_only_function<void()>, N> make_launchers(
    const std::shared_ptr<RaceState<Variant, N>>& state, std::index_sequence<I...>,
    asio::awaitable<Ts>... branches) {
    return {std::move_only_function<void()>([state, branch = std::move(branches)]() mutable {
        // Running from now on: a decision that comes before the branch
        // first runs still reaches it through its signal.
        state->running[I] = true;
        asio::co_spawn(
            state->strand, run_branch<I>(state, std::move(branch)),
            asio::bind_cancellation_slot(state->signals[I].slot(),
                                         [state](std::exception_ptr) { state->branch_ended(I); }));
    })...};
}

// Starts the branches in order from `first`, on the race's strand.
template <class Variant, size_t N>
void launch(RaceState<Variant, N>& state, size_t first,
            std::array<std::move_only_function<void()>, N>& launchers) {
    for (size_t step = 0; step < N; ++step) {
        const size_t index = (first + step) % N;
        if (state.decided.load(std::memory_order_acquire)) {
            // A branch already ended: the rest never start. The winner's own
            // end is still to come, so `remaining` stays above zero here.
            state.branch_skipped();
            continue;
        }
        launchers[index]();
    }
}

// Runs every branch and gives the first one's result, starting them in
// order from `first`. An exception of the winning branch is rethrown.
template <class... Ts>
asio::awaitable<std::variant<SelectValue<Ts>...>> race(size_t first,
                                                       asio::awaitable<Ts>... branches) {
    using Variant = std::variant<SelectValue<Ts>...>;
    constexpr size_t count = sizeof...(Ts);
    using State = RaceState<Variant, count>;

    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(branch_strand(executor));
    auto launchers = make_launchers<Variant, count>(state, std::index_sequence_for<Ts...>{},
                                                    std::move(branches)...);

    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            state->caller_slot = asio::get_associated_cancellation_slot(handler);
            if (state->caller_slot.is_connected()) {
                state->caller_slot.template emplace<ForwardCancellation<Variant, count>>(
                    ForwardCancellation<Variant, count>{state});
            }
            auto handler_executor = asio::get_associated_executor(handler, executor);
            state->complete = [handler = std::move(handler), handler_executor]() mutable {
                asio::dispatch(handler_executor, std::move(handler));
            };
            // On the caller's own strand the branches start at once.
            asio::dispatch(state->strand,
                           [state, first, launchers = std::move(launchers)]() mutable {
                               launch(*state, first, launchers);
                           });
        },
        asio::use_awaitable);

    if (state->thrown) {
        std::rethrow_exception(state->thrown);
    }
    co_return std::move(*state->winner);
}

}  // namespace detail

// Waits for the first of the branches to end and gives its result; the index
// of the variant says which branch it was. The other branches are cancelled
// and have ended when `select` returns. An exception thrown by the winning
// branch (such as the cancellation of the caller) is rethrown.
template <class... Ts>
asio::awaitable<std::variant<SelectValue<Ts>...>> select(asio::awaitable<Ts>... branches) {
    static_assert(sizeof...(Ts) >= 2, "select needs two branches or more");
    return detail::race(detail::random_branch(sizeof...(Ts)), std::move(branches)...);
}

}  // namespace quorvane
