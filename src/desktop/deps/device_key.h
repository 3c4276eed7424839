// The PC's Ed25519 device key in its PKCS#8 form, as the settings need it. Stand-in until the
// network library's device key lands: same names and forms, so switching is an include away.
// Written in the 83-byte form with the public key; read in that form and the 48-byte one.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace quorvane::deps {

class DeviceKey {
  public:
    // Reads an 83-byte or 48-byte PKCS#8 Ed25519 document; an 83-byte one must carry the
    // public key that belongs to its seed. Anything else is "повреждён ключ устройства".
    static Result<DeviceKey> from_pkcs8(std::span<const uint8_t> document);
    static DeviceKey from_seed(std::span<const uint8_t, 32> seed);

    // The 83-byte document (always this form, whichever form was read).
    std::span<const uint8_t> pkcs8() const { return document_; }

  private:
    DeviceKey() = default;

    std::array<uint8_t, 32> public_key_{};
    std::array<uint8_t, 83> document_{};
};

// Makes a new device key from 32 system-random bytes.
Result<DeviceKey> load_device_key();

}  // namespace quorvane::deps
