// The `service` role: the root service that systemd starts (or an administrator starts by
// hand in the foreground). Runs the service loop twice a second until SIGTERM or SIGINT.
#pragma once

#include "common/error.h"

namespace quorvane::service {

Status run_service();

}  // namespace quorvane::service
