#include "desktop/deps/device_key.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

namespace quorvane::deps {
namespace {

// Version 1 with the public key (83 bytes) and version 0 without it (48 bytes).
constexpr unsigned char kPrefixWithPublic[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                               0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPrefixSeedOnly[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                             0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr unsigned char kPublicTag[] = {0x81, 0x21, 0x00};

DeviceKey from_seed(const unsigned char* seed) {
    DeviceKey key;
    crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed);
    return key;
}

}  // namespace

Result<NewDeviceKey> load_device_key() {
    if (sodium_init() < 0) {
        return fail("не удалось создать ключ");
    }
    unsigned char seed[32];
    randombytes_buf(seed, sizeof seed);
    DeviceKey key = from_seed(seed);
    Bytes document(std::begin(kPrefixWithPublic), std::end(kPrefixWithPublic));
    document.insert(document.end(), seed, seed + 32);
    document.insert(document.end(), std::begin(kPublicTag), std::end(kPublicTag));
    document.insert(document.end(), key.public_key.begin(), key.public_key.end());
    sodium_memzero(seed, sizeof seed);
    if (!parse_device_key(document)) {
        return fail("повреждён ключ устройства");
    }
    return NewDeviceKey{key, std::move(document)};
}

std::optional<DeviceKey> parse_device_key(const Bytes& pkcs8) {
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    constexpr std::size_t kPrefix = sizeof kPrefixWithPublic;
    if (pkcs8.size() == kPrefix + 32 &&
        std::equal(std::begin(kPrefixSeedOnly), std::end(kPrefixSeedOnly), pkcs8.begin())) {
        return from_seed(pkcs8.data() + kPrefix);
    }
    if (pkcs8.size() == kPrefix + 32 + sizeof kPublicTag + 32 &&
        std::equal(std::begin(kPrefixWithPublic), std::end(kPrefixWithPublic), pkcs8.begin()) &&
        std::memcmp(pkcs8.data() + kPrefix + 32, kPublicTag, sizeof kPublicTag) == 0) {
        DeviceKey key = from_seed(pkcs8.data() + kPrefix);
        if (std::memcmp(key.public_key.data(), pkcs8.data() + kPrefix + 32 + sizeof kPublicTag,
                        32) != 0) {
            return std::nullopt;
        }
        return key;
    }
    return std::nullopt;
}

}  // namespace quorvane::deps
