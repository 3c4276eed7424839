// Temporary stand-in for the process logger (same call shape: target, format, arguments)
// until the common logger is available.
#pragma once

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

namespace quorvane::input {

template <class... Args>
void log_info(std::string_view, fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(std::string_view, fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "внимание: {}\n", fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace quorvane::input
