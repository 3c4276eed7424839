// Connecting to an ID server: over UDP when it gets through, otherwise
// through a TCP tunnel to the same address. The server's certificate must
// chain to the ID-server trust anchors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "net/endpoint.h"

namespace quorvane::net {

// The time limits of `connect_server`; tests shorten them.
struct ServerConnectLimits {
    // The attempt over UDP.
    std::chrono::milliseconds udp_attempt{2'000};
    // The TCP connection of a new tunnel.
    std::chrono::milliseconds tunnel_connect{5'000};
    // The attempt through the tunnel.
    std::chrono::milliseconds tunnel_attempt{8'000};
};

// The system's CA bundle: the ID-server trust anchors unless the build names another file.
inline constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Names the CA file of the user's own ID server (the settings file's `server_ca`) for the
// rest of the process; empty names none.
void set_user_rv_anchors_file(std::string path);

// The CA (PEM) of the user's own ID server as the system host's settings carry it, for the
// rest of the process; empty names none. Trusted like the file above.
void set_user_rv_anchors_pem(std::string pem);

// The CA text the user named (the file, else the text above); empty when none is named.
// A named file that is missing gives the text `rendezvous_anchors` gives.
Result<std::string> user_rv_anchors();

// Notes that the user wrote the ID server at `address` as `name` (a DNS name), so that a
// certificate issued for that name is accepted from it.
void remember_server_name(const SocketAddress& address, std::string name);
// Forgets every name noted so far: what a fresh process would know (tests start from it).
void forget_server_names();

// The ID-server trust anchors (PEM): the file the build names (the system's CA bundle by
// default) or, in builds that allow test overrides, the file QUORVANE_TEST_RV_ANCHORS names,
// together with the user's CA file when one is named. A missing file gives a text that says
// which file is missing and how to name one.
Result<std::string> rendezvous_anchors();

// One connection attempt with the ID-server settings and no time limit of its
// own; the transport's error as it is, except for a server certificate that is
// not accepted. The certificate must chain to `anchors_pem` and be issued for
// the name or the address the user wrote for the server, or for "quorvane".
asio::awaitable<Result<Connection>> connect_server_quic(const SocketEndpoint& endpoint,
                                                        SocketAddress server,
                                                        std::string anchors_pem);

// An established connection to the ID server at `server`: UDP for 2 s (skipped
// when the endpoint is TCP-only or a tunnel exists), then a tunnel and 8 s for
// the handshake through it. A server that closes the attempt over UDP gets no
// tunnel (its close is returned); a tunnel that brings nothing back during a
// whole attempt is ended.
asio::awaitable<Result<Connection>> connect_server(const SocketEndpoint& endpoint,
                                                   SocketAddress server, std::string anchors_pem,
                                                   ServerConnectLimits limits = {});

}  // namespace quorvane::net
