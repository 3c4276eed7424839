// A viewer's login as ours never sends it: a right or wrong password, then a login frame whose
// identity proof is whatever the test makes of it (malformed, of another key, of another
// session, naming a device whose secret the sender lacks), for hosts that must refuse it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "net/auth.h"
#include "net/device_key.h"
#include "net/keying_material.h"
#include "net/socket_address.h"
#include "proto/frame_stream.h"
#include "proto/session_messages.h"

namespace quorvane::net::test {

// The bytes after `Confirm2`, made of this connection's exporter output (what a real proof
// signs).
using ProofBytes = std::function<std::vector<uint8_t>(const ExporterOutput& exporter)>;

// The password exchange for `password` on the open control stream, with the login frame carrying
// `proof`; the host's answer to that frame, or how its stream ended.
asio::awaitable<Result<proto::HostMessage>> log_in_with_proof(
    const KeyingMaterialExporter& connection, proto::FrameOutput& send, proto::FrameInput& recv,
    std::string_view password, const ProofBytes& proof);

// A proof that names the device of `public_key` with a signature that does not hold (one of a
// key of its own, on this session): what anyone who knows a device's public key can send, as
// a neighbour on the owner's network does, to whom the owner's PC announces it.
ProofBytes proof_naming(const Ed25519PublicKey& public_key);

// One such login from a fresh UDP port of `source`, given up after `deadline`; the connection
// is closed after. The host's answer to the login frame, or how it ended.
asio::awaitable<Result<proto::HostMessage>> log_in_with_proof_from(
    asio::ip::address source, SocketAddress server, std::string password, ProofBytes proof,
    std::chrono::steady_clock::duration deadline);

}  // namespace quorvane::net::test
