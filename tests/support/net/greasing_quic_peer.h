// A QUIC peer on a standard stack: plain ngtcp2 with its own GnuTLS glue, set up the way
// ngtcp2's users set up a connection. Like any such stack it announces grease_quic_bit, and
// it clears the fixed bit of every packet it sends whenever the other side announced it too
// (ngtcp2 otherwise decides that once per connection, at random).
//
// One peer is one connection on its own UDP socket, run by a thread of its own, so it can
// face our own code on any runtime. Its streams read as frame streams that block the caller
// until the bytes have come.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/keying_material.h"
#include "net/quic/tls.h"
#include "net/socket_address.h"
#include "proto/frame_stream.h"

namespace quorvane::net::test {

class GreasingQuicPeer final : public KeyingMaterialExporter {
  public:
    // A client connecting from a fresh loopback port to `server`, offering `alpn`.
    static std::unique_ptr<GreasingQuicPeer> connect(const SocketAddress& server, std::string alpn);
    // A server on a fresh loopback port presenting `certificate` for `alpn`. It takes the
    // first connection that comes and sends back on every stream the client opens what it
    // received there, ending it when the client ends its side.
    static std::unique_ptr<GreasingQuicPeer> serve(
        std::shared_ptr<const quic::CertifiedKey> certificate, std::string alpn);
    // Closes the connection (application code 0) and stops the thread.
    ~GreasingQuicPeer() override;
    GreasingQuicPeer(const GreasingQuicPeer&) = delete;
    GreasingQuicPeer& operator=(const GreasingQuicPeer&) = delete;

    SocketAddress local_address() const;
    // Whether the handshake completed within `limit` (false at once when the connection ended).
    bool established(std::chrono::milliseconds limit);
    // The other side's transport parameters, once they arrived.
    std::optional<ngtcp2_transport_params> peer_parameters() const;
    // Datagrams sent, and those whose first byte had the fixed bit (0x40) clear.
    size_t datagrams_sent() const;
    size_t datagrams_without_fixed_bit() const;

    // A new bidirectional stream: writes are queued and sent by the thread; a read waits
    // until its bytes have come or the stream has ended, and fails when the connection ends
    // first.
    std::unique_ptr<proto::FrameStream> open_stream();

    Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const override;

    struct State;

  private:
    explicit GreasingQuicPeer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvane::net::test
