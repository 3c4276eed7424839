#include "net/rendezvous/route_probes.h"

// GCC 12 pairs the coroutine frame's allocation through asio's recycling
// allocator with the wrong delete once enough is inlined: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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
