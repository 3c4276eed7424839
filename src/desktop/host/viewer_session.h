// The host's side of one viewer connection, from the control stream to the end of the
// session: login and admission, capture start, `SessionInfo`, the video stream beside the
// session message loop, and the ordered end.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "desktop/host/host_services.h"
#include "desktop/host/host_state.h"
#include "desktop/host/login.h"
#include "net/endpoint.h"

namespace quorvane::host {

// Nothing when the session ended normally or without an error of its own (a wrong
// password); otherwise the error that ended it, for the caller to report.
asio::awaitable<Status> run_viewer_session(quorvane::net::Connection connection,
                                           std::shared_ptr<HostState> state,
                                           std::shared_ptr<const HostServices> services,
                                           uint64_t session, GatePlace place);

// The features this host offers: 0x0B6F, with restart when a system host serves this PC
// and wake access when a wake agent runs. A session without a desktop clipboard drops the
// rich clipboard from it.
uint32_t session_features(HostState& state);

}  // namespace quorvane::host
