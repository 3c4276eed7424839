// What the password exchange needs of a peer connection: the frames of the
// control stream and the connection's TLS exporter.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"

namespace quorvane_net {

inline constexpr size_t exporter_output_size = 32;
using ExporterOutput = std::array<uint8_t, exporter_output_size>;

class AuthChannel {
  public:
    virtual ~AuthChannel() = default;

    // The payload of the next frame (u32 little-endian length, then the body).
    virtual asio::awaitable<quorvane::Result<std::vector<uint8_t>>> read_frame() = 0;
    // Writes one frame: the body's length, then the body.
    virtual asio::awaitable<quorvane::Status> write_frame(std::span<const uint8_t> body) = 0;
    // 32 bytes of TLS 1.3 exporter output of the connection for a label and context.
    virtual quorvane::Result<ExporterOutput> export_keying_material(std::string_view label,
                                                                    std::string_view context) = 0;
};

}  // namespace quorvane_net
