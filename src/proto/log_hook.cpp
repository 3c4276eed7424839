/*
 * Prints a line to stderr if debugging is on and the target starts with "quorvane".
 */
#include "proto/log_hook.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvane_proto {

void log_debug(std::string_view target, std::string_view text) {
    // Read once, at the first call; later changes to the variable have no effect.
    static const bool enabled = [] {
        const char* level = std::getenv("QUORVANE_LOG");
        return level != nullptr && std::string(level) == "debug";
    }();
    if (!enabled || !target.starts_with("quorvane")) {
        return;
    }
    // The precision bounds the read, since a string_view need not end in a null.
    std::fprintf(stderr, "отладка: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace quorvane_proto
