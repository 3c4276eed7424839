// A QUIC connection as the password exchange sees it: the TLS exporter of its session.
#pragma once

#include "net/endpoint.h"
#include "net/keying_material.h"

namespace quorvane::host {

class ConnectionExporter final : public quorvane::net::KeyingMaterialExporter {
  public:
    explicit ConnectionExporter(quorvane::net::Connection connection)
        : connection_(std::move(connection)) {}
    Result<std::vector<uint8_t>> export_keying_material(
        std::string_view label, size_t length, std::span<const uint8_t> context) const override {
        return connection_.export_keying_material(label, length, context);
    }

  private:
    quorvane::net::Connection connection_;
};

}  // namespace quorvane::host
