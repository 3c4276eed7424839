// One connection attempt of a viewer session: reach the host, prove the password, report
// once, take the video stream, set the session up, show it in the window and run the
// message loops until the first of them ends.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/viewer/session_state.h"

namespace quorvane::viewer {

// " напрямую" for a direct route.
inline constexpr std::string_view kDirectRouteSuffix = " напрямую";

// The text with each CR and LF turned into a blank.
std::string flatten_line_breaks(std::string_view text);

// Nothing when a loop ended without error and the host gave no close reason; otherwise the
// attempt's error. `PasswordRejected` and `Terminal` come from the password exchange as
// they are; a close by the host with a non-zero code becomes a `Terminal` error.
asio::awaitable<Status> connect_and_run(SessionContext& session, FirstFrame& first);

}  // namespace quorvane::viewer
