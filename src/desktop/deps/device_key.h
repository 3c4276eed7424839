// The PC's Ed25519 device key in its PKCS#8 form, as the settings need it.
// Stand-in until the network library's device key lands.
#pragma once

#include <array>
#include <optional>

#include "common/error.h"
#include "desktop/deps/text.h"

namespace quorvane::deps {

struct DeviceKey {
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};
};

struct NewDeviceKey {
    DeviceKey key;
    Bytes pkcs8;
};

// Makes a fresh key pair with its PKCS#8 document.
Result<NewDeviceKey> load_device_key();
// Reads a PKCS#8 Ed25519 document (with or without the public key).
std::optional<DeviceKey> parse_device_key(const Bytes& pkcs8);

}  // namespace quorvane::deps
