/*
 * Assembles what a viewer's host lookup needs, reading the trust anchors anew on each call.
 */
#include "net/rendezvous/viewer_locate_settings.h"

#include "net/rendezvous/endpoint_exchange.h"
#include "net/rendezvous/route_measurement.h"

namespace quorvane::net::rendezvous {

Result<LocateSettings> viewer_locate_settings(
    std::shared_ptr<quorvane::net::SocketEndpoint> endpoint) {
    LocateSettings settings;
    // An anchors error returns from here, so the caller never gets half-filled settings.
    settings.anchors = QV_TRY(quorvane::net::rendezvous_anchors());
    settings.pool = builtin_pool;
    settings.exchange = exchange_through(std::move(endpoint));
    return settings;
}

}  // namespace quorvane::net::rendezvous
