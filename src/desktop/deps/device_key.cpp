/*
 * Builds and checks the fixed-layout document that holds an Ed25519 seed and its public key. Both
 * ways in meet in from_seed, which derives the public key and writes the long form, so a key read
 * from the short form is also held as the long one. Parsing compares bytes at fixed offsets and
 * does no general ASN.1 decoding, so another encoding of the same key is refused.
 */
#include "desktop/deps/device_key.h"

#include <sodium.h>

#include <algorithm>

#include "common/random.h"

namespace quorvane::deps {
namespace {

// Version 1 with the public key, and version 0 without it.
constexpr std::array<uint8_t, 16> kLongPrefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 16> kShortPrefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<uint8_t, 3> kPublicKeyField = {0x81, 0x21, 0x00};
constexpr size_t kSeedSize = 32;
constexpr size_t kShortSize = kShortPrefix.size() + kSeedSize;

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

DeviceKey DeviceKey::from_seed(std::span<const uint8_t, 32> seed) {
    ensure_sodium();
    DeviceKey key;
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(key.public_key_.data(), secret.data(), seed.data());
    // Only the public half and the seed are needed from here on, so the expanded secret is wiped
    // from the stack.
    sodium_memzero(secret.data(), secret.size());
    // The four parts fill the document exactly: 16 + 32 + 3 + 32 = 83 bytes. A change to one
    // part's size must be matched in document_.
    uint8_t* out = std::copy(kLongPrefix.begin(), kLongPrefix.end(), key.document_.data());
    out = std::copy(seed.begin(), seed.end(), out);
    out = std::copy(kPublicKeyField.begin(), kPublicKeyField.end(), out);
    std::copy(key.public_key_.begin(), key.public_key_.end(), out);
    return key;
}

Result<DeviceKey> DeviceKey::from_pkcs8(std::span<const uint8_t> document) {
    // The size test has to come first: the subspan at offset 48 is valid only once the document is
    // known to be 83 bytes long.
    const bool long_form =
        document.size() == std::tuple_size_v<decltype(document_)> &&
        starts_with(document, kLongPrefix) &&
        starts_with(document.subspan(kLongPrefix.size() + kSeedSize), kPublicKeyField);
    if (!long_form && !(document.size() == kShortSize && starts_with(document, kShortPrefix))) {
        return fail("повреждён ключ устройства");
    }
    // Both prefixes are 16 bytes, so the seed sits at bytes 16 to 47 in either form.
    DeviceKey key = from_seed(document.subspan<kLongPrefix.size(), kSeedSize>());
    // The public key is recomputed from the seed, and a stored one that differs means the document
    // is damaged.
    if (long_form && !std::equal(key.public_key_.begin(), key.public_key_.end(),
                                 document.last(key.public_key_.size()).begin())) {
        return fail("повреждён ключ устройства");
    }
    return key;
}

Result<DeviceKey> load_device_key() {
    std::array<uint8_t, kSeedSize> seed{};
    random_bytes(seed);
    DeviceKey key = DeviceKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return DeviceKey::from_pkcs8(key.pkcs8());
}

}  // namespace quorvane::deps
