// The PC's Ed25519 device key and its PKCS#8 document.
//
// Written in the RFC 5958 form that carries the public key (83 bytes:
// version 1, the Ed25519 algorithm, the seed as an octet string inside an
// octet string, the public key as field [1]); read in that form and in the
// 48-byte form without the public key. Stored as hex text of the document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::net {

inline constexpr size_t device_key_document_size = 83;
inline constexpr size_t device_key_short_document_size = 48;
inline constexpr size_t ed25519_public_key_size = 32;
inline constexpr size_t ed25519_signature_size = 64;

using Ed25519PublicKey = std::array<uint8_t, ed25519_public_key_size>;

// An Ed25519 key pair with its 83-byte PKCS#8 document. The secret parts are
// wiped when the object goes.
class DeviceKey {
  public:
    // Reads an 83-byte or 48-byte PKCS#8 Ed25519 document; an 83-byte one must
    // carry the public key that belongs to its seed.
    static quorvane::Result<DeviceKey> from_pkcs8(std::span<const uint8_t> document);
    // Makes the key pair of a 32-byte seed.
    static DeviceKey from_seed(std::span<const uint8_t, 32> seed);

    DeviceKey(const DeviceKey& other) = default;
    DeviceKey& operator=(const DeviceKey& other);
    DeviceKey(DeviceKey&& other) noexcept = default;
    DeviceKey& operator=(DeviceKey&& other) noexcept;
    ~DeviceKey();

    const Ed25519PublicKey& public_key() const { return public_key_; }
    // The 83-byte document (always this form, whichever form was read).
    std::span<const uint8_t> pkcs8() const { return document_; }
    std::array<uint8_t, ed25519_signature_size> sign(std::span<const uint8_t> message) const;

  private:
    DeviceKey() = default;
    void wipe();

    std::array<uint8_t, 64> secret_key_{};  // libsodium's seed || public key
    Ed25519PublicKey public_key_{};
    std::array<uint8_t, device_key_document_size> document_{};
};

// Makes a new device key from 32 system-random bytes and checks that its
// document reads back ("повреждён ключ устройства" otherwise).
quorvane::Result<DeviceKey> load_device_key();

std::vector<uint8_t> copy_public_key(const DeviceKey& key);
std::vector<uint8_t> sign_ed25519(const DeviceKey& key, std::span<const uint8_t> message);
// True when `signature` is a valid Ed25519 signature of `message` by `public_key`
// (keys and signatures of the wrong length are simply invalid).
bool verify_ed25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

// The stored form: lower-case hex text of the 83-byte document.
std::string device_key_text(const DeviceKey& key);
// Reads the stored form (either document form, as `decode_hex` reads hex
// text); anything else is "повреждён ключ устройства".
quorvane::Result<DeviceKey> parse_device_key_text(std::string_view text);

// What owners of a stored key do on loading: the stored key when it reads,
// otherwise a new one that they must store in its place (`replaced`).
struct StoredDeviceKey {
    DeviceKey key;
    bool replaced = false;
};
quorvane::Result<StoredDeviceKey> stored_or_new_device_key(std::optional<std::string_view> text);

}  // namespace quorvane::net
