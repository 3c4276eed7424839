// A viewer's login as ours never sends it: a right or wrong password, then a login frame whose
// identity proof is whatever the test makes of it (malformed, of another key, of another
// session), for hosts that must refuse it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/auth.h"
#include "net/keying_material.h"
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

}  // namespace quorvane::net::test
