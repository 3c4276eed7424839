// Errors as values: a chain of context texts (outermost first) and kinds that
// callers recognise anywhere in the chain.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace quorvane {

// Conditions that callers test for by kind rather than by text.
enum class ErrorKind {
    None,
    PasswordRejected,  // "Неверный пароль": the viewer asks for a new password
    Terminal,          // the viewer stops reconnecting
    GamepadError,
    Timeout,    // "deadline has elapsed"
    Closed,     // a channel or stream that the other side closed
    Cancelled,  // "task was cancelled"
    EarlyEof,   // "early eof"
    Io,
    Protocol,
    NotFound,
    Unsupported,
};

class Error {
  public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::None) {
        links_.push_back({std::move(message), kind});
    }

    // Wraps this error in an outer context text, keeping every kind it carries.
    Error context(std::string message, ErrorKind kind = ErrorKind::None) && {
        links_.insert(links_.begin(), Link{std::move(message), kind});
        return std::move(*this);
    }
    Error context(std::string message, ErrorKind kind = ErrorKind::None) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(message), kind);
    }

    // The outermost text alone (the short form).
    const std::string& message() const {
        static const std::string empty;
        return links_.empty() ? empty : links_.front().text;
    }
    // The whole chain joined by ": " (the long form used in messages and logs).
    std::string full() const {
        std::string out;
        for (size_t i = 0; i < links_.size(); ++i) {
            if (i > 0) {
                out += ": ";
            }
            out += links_[i].text;
        }
        return out;
    }
    // The innermost text: the original failure.
    const std::string& root() const {
        static const std::string empty;
        return links_.empty() ? empty : links_.back().text;
    }

    bool is(ErrorKind kind) const {
        for (const auto& link : links_) {
            if (link.kind == kind) {
                return true;
            }
        }
        return false;
    }
    // The text of the outermost link of this kind (e.g. a `Terminal` text).
    const std::string* text_of(ErrorKind kind) const {
        for (const auto& link : links_) {
            if (link.kind == kind) {
                return &link.text;
            }
        }
        return nullptr;
    }
    // The first kind found from the outside in, or None.
    ErrorKind kind() const {
        for (const auto& link : links_) {
            if (link.kind != ErrorKind::None) {
                return link.kind;
            }
        }
        return ErrorKind::None;
    }
    size_t depth() const { return links_.size(); }

  private:
    struct Link {
        std::string text;
        ErrorKind kind = ErrorKind::None;
    };
    std::vector<Link> links_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected(std::move(error));
}
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::None) {
    return std::unexpected(Error(std::move(message), kind));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Adds an outer context text to a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T>&& result, std::string_view message,
                       ErrorKind kind = ErrorKind::None) {
    if (result) {
        return std::move(result);
    }
    return std::unexpected(std::move(result).error().context(std::string(message), kind));
}

inline const std::string& password_rejected_text() {
    static const std::string text = "Неверный пароль";
    return text;
}
inline Error password_rejected() {
    return Error(password_rejected_text(), ErrorKind::PasswordRejected);
}
inline Error terminal(std::string text) {
    return Error(std::move(text), ErrorKind::Terminal);
}

}  // namespace quorvane

// Early return for Result: evaluates to the value, or returns the error from
// the enclosing function. QV_CO_TRY does the same inside a coroutine.
#define QV_TRY(expr)                                                   \
    ({                                                                 \
        auto&& qv_try_result_ = (expr);                                \
        if (!qv_try_result_) {                                         \
            return std::unexpected(std::move(qv_try_result_).error()); \
        }                                                              \
        std::move(qv_try_result_).value();                             \
    })

#define QV_TRY_CTX(expr, message)                                                       \
    ({                                                                                  \
        auto&& qv_try_result_ = (expr);                                                 \
        if (!qv_try_result_) {                                                          \
            return std::unexpected(std::move(qv_try_result_).error().context(message)); \
        }                                                                               \
        std::move(qv_try_result_).value();                                              \
    })

#define QV_CO_TRY(expr)                                                   \
    ({                                                                    \
        auto&& qv_try_result_ = (expr);                                   \
        if (!qv_try_result_) {                                            \
            co_return std::unexpected(std::move(qv_try_result_).error()); \
        }                                                                 \
        std::move(qv_try_result_).value();                                \
    })

#define QV_CO_TRY_CTX(expr, message)                                                       \
    ({                                                                                     \
        auto&& qv_try_result_ = (expr);                                                    \
        if (!qv_try_result_) {                                                             \
            co_return std::unexpected(std::move(qv_try_result_).error().context(message)); \
        }                                                                                  \
        std::move(qv_try_result_).value();                                                 \
    })
