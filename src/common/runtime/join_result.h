// What waiting for a piece of work gives: the work's own `Result` when it
// returns one (so a cancelled or failed run folds into the same error path),
// otherwise its value wrapped in a `Result`.
#pragma once

#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/error.hpp>

#include "common/error.h"
#include "common/runtime/errors.h"
#include "common/system_error.h"

namespace quorvane {

namespace detail {
template <class T>
struct JoinResultOf {
    using type = Result<T>;
};
template <>
struct JoinResultOf<void> {
    using type = Status;
};
template <class U>
struct JoinResultOf<Result<U>> {
    using type = Result<U>;
};
}  // namespace detail

template <class T>
using JoinResult = typename detail::JoinResultOf<T>::type;

namespace detail {

// Turns what a piece of work left behind when it threw into an error: asio's
// "operation aborted" is a cancellation, anything else a failure with its text.
inline Error error_from_exception(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            return task_cancelled();
        }
        return Error(os_error_text(e.code()));
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

}  // namespace detail
}  // namespace quorvane
