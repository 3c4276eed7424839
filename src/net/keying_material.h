// The TLS exporter of a connection (RFC 8446, 7.5), as the password exchange
// binds its proofs to the connection's session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::net {

class KeyingMaterialExporter {
  public:
    virtual ~KeyingMaterialExporter() = default;
    // `length` bytes of keying material for a label and a context.
    virtual quorvane::Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const = 0;
};

}  // namespace quorvane::net
