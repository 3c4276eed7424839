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

// A condition callers test for by kind rather than by text. Each layer declares the kinds it
// raises next to the code that raises them (`inline constexpr ErrorKind`, with a name of its
// own); a kind is told apart by the identity of its name. The kinds of the runtime and of the
// I/O every layer does are here.
class ErrorKind {
  public:
    struct Name {
        std::string_view text;
    };
    constexpr ErrorKind() = default;
    constexpr explicit ErrorKind(const Name& name) : name_(&name) {}
    constexpr std::string_view name() const { return name_ != nullptr ? name_->text : "none"; }
    friend constexpr bool operator==(ErrorKind, ErrorKind) = default;

    static const ErrorKind None;
    static const ErrorKind Timeout;    // "deadline has elapsed"
    static const ErrorKind Closed;     // a channel or stream that the other side closed
    static const ErrorKind Cancelled;  // "task was cancelled"
    static const ErrorKind EarlyEof;   // "early eof"
    static const ErrorKind Io;
    static const ErrorKind Protocol;
    static const ErrorKind NotFound;
    static const ErrorKind Unsupported;

  private:
    const Name* name_ = nullptr;
};

namespace error_kind_names {
inline constexpr ErrorKind::Name timeout{"timeout"};
inline constexpr ErrorKind::Name closed{"closed"};
inline constexpr ErrorKind::Name cancelled{"cancelled"};
inline constexpr ErrorKind::Name early_eof{"early eof"};
inline constexpr ErrorKind::Name io{"io"};
inline constexpr ErrorKind::Name protocol{"protocol"};
inline constexpr ErrorKind::Name not_found{"not found"};
inline constexpr ErrorKind::Name unsupported{"unsupported"};
}  // namespace error_kind_names

inline constexpr ErrorKind ErrorKind::None{};
inline constexpr ErrorKind ErrorKind::Timeout{error_kind_names::timeout};
inline constexpr ErrorKind ErrorKind::Closed{error_kind_names::closed};
inline constexpr ErrorKind ErrorKind::Cancelled{error_kind_names::cancelled};
inline constexpr ErrorKind ErrorKind::EarlyEof{error_kind_names::early_eof};
inline constexpr ErrorKind ErrorKind::Io{error_kind_names::io};
inline constexpr ErrorKind ErrorKind::Protocol{error_kind_names::protocol};
inline constexpr ErrorKind ErrorKind::NotFound{error_kind_names::not_found};
inline constexpr ErrorKind ErrorKind::Unsupported{error_kind_names::unsupported};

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
    // The text of the outermost link of this kind.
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
