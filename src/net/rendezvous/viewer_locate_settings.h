// What a viewer's search for a host by ID runs with in the program: the ID-server anchors,
// the built-in pool, and questions asked through the viewer's own endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "net/endpoint.h"
#include "net/rendezvous/locate_host.h"

namespace quorvane::net::rendezvous {

Result<LocateSettings> viewer_locate_settings(
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint);

}  // namespace quorvane::net::rendezvous
