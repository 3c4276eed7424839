// The last viewer session started from the main window, as the home panel shows it.
#pragma once

#include <string>
#include <variant>

namespace quorvane::ui {

namespace session_launch {
// Nothing to show (at start, and after a session ended normally).
struct Idle {
    bool operator==(const Idle&) const = default;
};
// A child was started and has not reported yet; the connect controls are disabled.
struct Starting {
    bool operator==(const Starting&) const = default;
};
// The child reported that the session is up: the host's name followed by the route.
struct Open {
    std::string text;
    bool operator==(const Open&) const = default;
};
// The launch failed or the session ended with an error.
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
}  // namespace session_launch

using SessionLaunchState = std::variant<session_launch::Idle, session_launch::Starting,
                                        session_launch::Open, session_launch::Failed>;

inline bool is_starting(const SessionLaunchState& state) {
    return std::holds_alternative<session_launch::Starting>(state);
}

}  // namespace quorvane::ui
