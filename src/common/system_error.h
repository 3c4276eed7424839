// The text of an operating-system error number, for error chains and log lines. Users read
// these texts (in log lines, window titles and the status line), so they are in Russian; the
// number stays in the text for a bug report. Code that acts on an error asks its errno or its
// ErrorKind, never this text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane {

// "<what went wrong> (код <n>)", or "системная ошибка (код <n>)" for a number with no words of
// its own here.
std::string os_error_text(int error_number);
// The same for an error code of any category a user can meet: the system's and the generic one,
// the network library's (its system category, its own "misc", name-server and name-lookup
// categories) and a library's category that words its codes itself (`WordedErrorCategory`,
// TLS). A category with no words here is named with its code, never with its English text.
std::string os_error_text(const std::error_code& error);

// A code and its words: the tables behind `os_error_text`, and those of a `WordedErrorCategory`.
struct ErrorWords {
    int code;
    std::string_view words;
};
// The words of `code` in `table`, or empty when it has none.
std::string_view words_of(std::span<const ErrorWords> table, int code);

// The category of a library whose codes this program words: the library's layer defines it
// beside the library's constants, and `os_error_text` words its codes like the system's.
class WordedErrorCategory : public std::error_category {
  public:
    // The Russian words of `code`, or empty for a code with no words of its own.
    virtual std::string_view words(int code) const = 0;
    // What a code without words is called ("ошибка TLS").
    virtual std::string_view unnamed() const = 0;
    // The same text as `os_error_text`, for code that prints the category's message.
    std::string message(int code) const final;
};

// A wait of our own on the system (a connection, a read) that its time limit ended.
inline constexpr std::string_view kTimedOutText = "время ожидания истекло";
// A failed name lookup (getaddrinfo's EAI_ codes; EAI_SYSTEM reads `errno`), with its code.
std::string name_lookup_error_text(int code);

}  // namespace quorvane
