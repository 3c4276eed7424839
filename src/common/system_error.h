// The text of an operating-system error number, for error chains and log lines. Users read
// these texts (in log lines, window titles and the status line), so they are in Russian; the
// number stays in the text for a bug report. Code that acts on an error asks its errno or its
// ErrorKind, never this text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quorvane {

// "<what went wrong> (код <n>)", or "системная ошибка (код <n>)" for a number with no words of
// its own here.
std::string os_error_text(int error_number);
// The same for a code of the system's or the generic category; a code of another category
// (a library's own) is worded as that category words it.
std::string os_error_text(const std::error_code& error);
// A wait of our own on the system (a connection, a read) that its time limit ended.
inline constexpr std::string_view kTimedOutText = "время ожидания истекло";
// A failed name lookup (getaddrinfo's EAI_ codes; EAI_SYSTEM reads `errno`).
std::string name_lookup_error_text(int code);

}  // namespace quorvane
