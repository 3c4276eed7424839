/*
 * Turns the user's text for a server into one socket address. The text first gets a port, its own
 * or the default, and is tried as a literal address, which needs no lookup. Otherwise the part
 * before the last colon goes to the system resolver on a blocking thread, one address is chosen,
 * and the host name is remembered for it.
 */
#include "net/rendezvous/resolve_server_addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "common/runtime/blocking.h"
#include "common/system_error.h"
#include "common/white_space.h"
#include "net/rendezvous_connection.h"
#include "net/servers.h"
#include "proto/socket_addr.h"

namespace quorvane::net::rendezvous {
namespace {

using quorvane::Result;

// The list from `getaddrinfo` must go back through `freeaddrinfo`; as a deleter this also covers
// an exception while the vector grows.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The system resolver's addresses for `host` in its order, each with `port`.
Result<std::vector<SocketAddress>> lookup(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code != 0) {
        return quorvane::fail(quorvane::name_lookup_error_text(code));
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        // No service was passed to the resolver, so its entries carry no useful port and the
        // wanted one is set here.
        SocketAddress address = from_raw(entry->ai_addr, entry->ai_addrlen);
        address.port(port);
        addresses.push_back(address);
    }
    return addresses;
}

}  // namespace

// "host:+443" gives 443, while "host:" and "host:44a" give nothing. For "[::1]" the text after the
// last colon is "1]", which is not a number, so the caller appends the default port.
std::optional<uint16_t> named_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view digits = text.substr(colon + 1);
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checking after each digit keeps `value` at 65535 or less before the next multiplication,
        // so it peaks at 655359 and cannot overflow however long the text is.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

asio::awaitable<Result<SocketAddress>> resolve_server_addr(std::string server) {
    const std::string trimmed(quorvane::trim_white_space(server));
    std::string with_port = trimmed;
    std::optional<uint16_t> port = named_port(trimmed);
    if (!port) {
        with_port += fmt::format(":{}", kIdServerPort);
        port = kIdServerPort;
    }
    if (auto address = quorvane::proto::parse_socket_addr(with_port)) {
        co_return *address;
    }
    // A colon is certain to be there: either the text named a port or one was appended above.
    std::string host = with_port.substr(0, with_port.rfind(':'));
    const uint16_t lookup_port = *port;
    // Captures copies, so the work on the other thread does not depend on this frame's variables.
    auto work = [host, lookup_port] { return lookup(host, lookup_port); };
    auto found = co_await quorvane::spawn_blocking(std::move(work));
    if (!found) {
        co_return quorvane::fail(
            std::move(found).error().context(fmt::format("не найден сервер «{}»", trimmed)));
    }
    if (found->empty()) {
        co_return quorvane::failf("у сервера «{}» нет адреса", trimmed);
    }
    const auto v4 = std::find_if(found->begin(), found->end(), [](const SocketAddress& address) {
        return address.address().is_v4();
    });
    // The list is not empty here, so `front()` is valid when there is no IPv4 address.
    const SocketAddress chosen = v4 != found->end() ? *v4 : found->front();
    // The server's certificate may be issued for the name the user wrote.
    remember_server_name(chosen, std::move(host));
    co_return chosen;
}

}  // namespace quorvane::net::rendezvous
