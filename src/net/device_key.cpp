/*
 * Makes, reads, stores and uses Ed25519 device keys through libsodium. Each new key pair comes out
 * of from_seed, which also writes the 83-byte document; from_pkcs8 takes only the seed from its
 * input and goes through from_seed again. The stored text is the document in hex, and
 * stored_or_new_device_key falls back to a fresh key when that text cannot be read. Temporary
 * copies of the seed are wiped once the key has been built.
 */
#include "net/device_key.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "common/hex.h"
#include "common/random.h"

namespace quorvane::net {

using quorvane::fail;
using quorvane::Result;

namespace {

// SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
//            [1] IMPLICIT BIT STRING public key }
constexpr std::array<uint8_t, 16> long_prefix = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Sits between the seed and the public key, at offset 48 of the long document.
constexpr std::array<uint8_t, 3> public_key_field = {0x81, 0x21, 0x00};
// The same without the public key, version 0.
constexpr std::array<uint8_t, 16> short_prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr size_t seed_size = 32;

// The long form adds up as 16 + 32 + 3 + 32 = 83 bytes, the short one as 16 + 32 = 48.
static_assert(long_prefix.size() + seed_size + public_key_field.size() + ed25519_public_key_size ==
              device_key_document_size);
static_assert(short_prefix.size() + seed_size == device_key_short_document_size);

const char* damaged_key_text = "повреждён ключ устройства";

// The size is compared first because std::equal would otherwise read past the end of a shorter
// input.
bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

// Initialises libsodium before its first use here. sign() needs no such call, because an object of
// this class can only come from this function or from a copy or move of one that did.
DeviceKey DeviceKey::from_seed(std::span<const uint8_t, 32> seed) {
    quorvane::ensure_sodium();
    DeviceKey key;
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), seed.data());
    uint8_t* out = key.document_.data();
    out = std::copy(long_prefix.begin(), long_prefix.end(), out);
    out = std::copy(seed.begin(), seed.end(), out);
    out = std::copy(public_key_field.begin(), public_key_field.end(), out);
    std::copy(key.public_key_.begin(), key.public_key_.end(), out);
    return key;
}

Result<DeviceKey> DeviceKey::from_pkcs8(std::span<const uint8_t> document) {
    std::array<uint8_t, seed_size> seed{};
    bool long_form = false;
    // The exact size is tested first, so the subspan at offset 48 stays within the document.
    if (document.size() == device_key_document_size && starts_with(document, long_prefix) &&
        starts_with(document.subspan(long_prefix.size() + seed_size), public_key_field)) {
        long_form = true;
    } else if (!(document.size() == device_key_short_document_size &&
                 starts_with(document, short_prefix))) {
        return fail(damaged_key_text);
    }
    // Both prefixes are 16 bytes long, so the seed starts at the same offset in either form.
    std::memcpy(seed.data(), document.data() + long_prefix.size(), seed.size());
    // Rebuilds the document as well, so a key read from 48 bytes is written back as 83.
    DeviceKey key = from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    // The public key is derived from the seed, and a stored one that differs means a damaged
    // document. The short form has nothing to compare.
    if (long_form) {
        auto stored = document.last(ed25519_public_key_size);
        if (!std::equal(stored.begin(), stored.end(), key.public_key_.begin())) {
            return fail(damaged_key_text);
        }
    }
    return key;
}

DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
    if (this != &other) {
        secret_key_ = other.secret_key_;
        public_key_ = other.public_key_;
        document_ = other.document_;
    }
    return *this;
}

// The arrays have nothing to hand over, so a move is a copy. The source keeps its secret until its
// own destructor wipes it.
DeviceKey& DeviceKey::operator=(DeviceKey&& other) noexcept {
    *this = static_cast<const DeviceKey&>(other);
    return *this;
}

DeviceKey::~DeviceKey() {
    wipe();
}

// The document is wiped along with the secret key because it contains the seed; the public key is
// no secret. sodium_memzero is used because a plain memset before destruction may be optimised
// away.
void DeviceKey::wipe() {
    sodium_memzero(secret_key_.data(), secret_key_.size());
    sodium_memzero(document_.data(), document_.size());
}

std::array<uint8_t, ed25519_signature_size> DeviceKey::sign(
    std::span<const uint8_t> message) const {
    std::array<uint8_t, ed25519_signature_size> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         secret_key_.data());
    return signature;
}

// Creates a new key on every call and reads nothing from storage. The result is parsed back from
// its own document, so a key that could not be reloaded later is reported now.
Result<DeviceKey> load_device_key() {
    quorvane::ensure_sodium();
    std::array<uint8_t, seed_size> seed{};
    // The system generator stops the process rather than return weak bytes.
    quorvane::random_bytes(seed);
    const DeviceKey made = DeviceKey::from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return DeviceKey::from_pkcs8(made.pkcs8());
}

std::vector<uint8_t> copy_public_key(const DeviceKey& key) {
    return {key.public_key().begin(), key.public_key().end()};
}

std::vector<uint8_t> sign_ed25519(const DeviceKey& key, std::span<const uint8_t> message) {
    const auto signature = key.sign(message);
    return {signature.begin(), signature.end()};
}

bool verify_ed25519(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
    quorvane::ensure_sodium();
    // libsodium takes bare pointers and reads fixed sizes of 32 and 64 bytes, so shorter input has
    // to be turned away first.
    if (public_key.size() != ed25519_public_key_size ||
        signature.size() != ed25519_signature_size) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

// The text contains the seed, so it is as secret as the key itself.
std::string device_key_text(const DeviceKey& key) {
    return quorvane::hex_string(key.pkcs8());
}

Result<DeviceKey> parse_device_key_text(std::string_view text) {
    auto document = quorvane::decode_hex(text);
    if (!document) {
        return fail(damaged_key_text);
    }
    auto key = DeviceKey::from_pkcs8(*document);
    // The decoded bytes include the seed and are wiped whether or not the parse succeeded.
    sodium_memzero(document->data(), document->size());
    return key;
}

// Text that does not parse is treated like absent text: its error is dropped and a new key with a
// different public key is returned, marked as replaced. An error comes back only when making the
// new key fails.
Result<StoredDeviceKey> stored_or_new_device_key(std::optional<std::string_view> text) {
    if (text) {
        if (auto stored = parse_device_key_text(*text)) {
            return StoredDeviceKey{std::move(*stored), false};
        }
    }
    auto made = load_device_key();
    if (!made) {
        return fail(std::move(made).error());
    }
    return StoredDeviceKey{std::move(*made), true};
}

}  // namespace quorvane::net
