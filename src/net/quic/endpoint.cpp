/*
 * Gives callers a copyable front to a shared EndpointCore and moves most calls onto the core's
 * strand, where its tables are changed. The copies own one Handle, and the Handle's destructor is
 * what sets off the core's shutdown. An Endpoint without a Handle counts as closed: calls on it
 * fail, return empty values or do nothing.
 */
#include "net/quic/endpoint.h"

#include <asio/post.hpp>

#include "net/quic/connection_core.h"
#include "net/quic/endpoint_core.h"
#include "net/quic/errors.h"

namespace quorvane::net::quic {

// The posted lambda holds its own reference, since the Handle's goes before the strand runs it.
Endpoint::Handle::~Handle() {
    if (core) {
        asio::post(core->strand(), [core = core] { core->shutdown(); });
    }
}

Endpoint Endpoint::open(asio::any_io_executor executor, std::shared_ptr<QuorSocket> socket,
                        std::optional<ServerConfig> server, const quorvane::TimerClock& clock) {
    Endpoint endpoint;
    std::shared_ptr<const ServerConfig> shared;
    // Without a configuration the pointer stays null, which the core takes as client only.
    if (server) {
        shared = std::make_shared<const ServerConfig>(std::move(*server));
    }
    endpoint.handle_ = std::make_shared<Handle>();
    endpoint.handle_->core =
        EndpointCore::create(std::move(executor), std::move(socket), std::move(shared), clock);
    return endpoint;
}

Result<Connecting> Endpoint::connect(const ClientConfig& config, const SocketAddress& remote,
                                     std::string_view server_name) const {
    if (!handle_) {
        return fail(endpoint_closed_error());
    }
    // No hop here: the core checks the arguments on the calling thread and posts the rest itself.
    auto core = QV_TRY(handle_->core->connect(config, remote, server_name));
    return Connecting(std::make_shared<ConnectionRef>(std::move(core)));
}

asio::awaitable<Result<Connection>> Endpoint::accept() const {
    if (!handle_) {
        co_return fail(endpoint_closed_error());
    }
    // This copy keeps the core alive while the task waits, even if the last Endpoint goes; the
    // shutdown that follows then completes the waiter with the closed error.
    auto core = handle_->core;
    auto operation = on_strand<Result<std::shared_ptr<ConnectionCore>>>(
        core->strand(), [core](Waiter<Result<std::shared_ptr<ConnectionCore>>> waiter) {
            core->accept(std::move(waiter));
        });
    auto accepted = co_await std::move(operation);
    if (!accepted) {
        co_return fail(std::move(accepted).error());
    }
    co_return Connection(std::make_shared<ConnectionRef>(std::move(*accepted)));
}

namespace {

// A count of the endpoint's, read on its strand; none once the endpoint is gone.
asio::awaitable<size_t> count_on_strand(std::shared_ptr<EndpointCore> core,
                                        size_t (EndpointCore::*count)() const) {
    if (!core) {
        co_return 0;
    }
    auto operation =
        on_strand<Result<size_t>>(core->strand(), [core, count](Waiter<Result<size_t>> waiter) {
            waiter.complete(Result<size_t>(((*core).*count)()));
        });
    auto counted = co_await std::move(operation);
    co_return counted.value_or(0);
}

}  // namespace

asio::awaitable<size_t> Endpoint::waiting_accepts() const {
    // Not a coroutine itself: the core is taken at the call, so the awaitable does not need this
    // Endpoint later.
    return count_on_strand(handle_ ? handle_->core : nullptr, &EndpointCore::accept_waiters);
}

asio::awaitable<size_t> Endpoint::connections_held() const {
    return count_on_strand(handle_ ? handle_->core : nullptr, &EndpointCore::connections_held);
}

void Endpoint::on_failed_handshake(HandshakeFailureObserver observer) const {
    if (handle_) {
        handle_->core->set_handshake_failure_observer(std::move(observer));
    }
}

void Endpoint::close(uint64_t code, std::string_view reason) const {
    if (!handle_) {
        return;
    }
    auto core = handle_->core;
    // The reason is copied because the caller's view may be gone by the time the strand runs this.
    asio::post(core->strand(),
               [core, code, reason = std::string(reason)] { core->close_all(code, reason); });
}

bool Endpoint::closing() const {
    return !handle_ || handle_->core->closing();
}

SocketAddress Endpoint::local_address() const {
    return handle_ ? handle_->core->local_address() : SocketAddress();
}

}  // namespace quorvane::net::quic
