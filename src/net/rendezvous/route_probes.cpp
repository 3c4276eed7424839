#include "net/rendezvous/route_probes.h"

namespace quorvane::net::rendezvous {
namespace {

asio::awaitable<ProbeOutcome> run_probe(RouteExchange exchange, RouteProbe probe) {
    quorvane::proto::RvClientMessage question{
        quorvane::proto::RvClientMessage::GetStatus{std::move(probe.ids)}};
    auto result = co_await exchange(probe.server, std::move(question));
    co_return ProbeOutcome{probe.server, std::move(result)};
}

}  // namespace

ProbeSet::ProbeSet(asio::any_io_executor executor, const RouteExchange& exchange,
                   std::vector<RouteProbe> probes)
    : set_(std::move(executor)) {
    for (auto& probe : probes) {
        set_.start(run_probe(exchange, std::move(probe)));
    }
}

}  // namespace quorvane::net::rendezvous
