// Turns an ID server as the user writes it (the settings' server, `--server`) into the one
// socket address every conversation with that server starts from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "net/socket_address.h"

namespace quorvane::net::rendezvous {

// The port that `text` names after its last colon: an optional "+" and decimal digits up to
// 65535; nothing when what follows the last colon is not such a port.
std::optional<uint16_t> named_port(std::string_view text);

// Trims `server`, appends ":26661" unless it names a port, and takes it as a socket address;
// anything else is looked up by name on the blocking pool, preferring the first IPv4
// address. Fails with "не найден сервер «{}»" (the lookup's error as cause) or "у сервера «{}»
// нет адреса".
asio::awaitable<quorvane::Result<SocketAddress>> resolve_server_addr(std::string server);

}  // namespace quorvane::net::rendezvous
