/*
 * Seals byte strings with libsodium's secretbox under a random key made on first use and kept in
 * memory, so data sealed in one run cannot be opened in the next. A sealed value is the nonce,
 * then the authentication tag and ciphertext, and opening relies on that layout.
 */
#include "desktop/deps/sealing.h"

#include <array>
#include <mutex>

#include <sodium.h>

namespace quorvane::deps {
namespace {

const std::array<unsigned char, crypto_secretbox_KEYBYTES>& process_key() {
    static std::array<unsigned char, crypto_secretbox_KEYBYTES> key;
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::abort();
        }
        crypto_secretbox_keygen(key.data());
    });
    return key;
}

}  // namespace

Result<Bytes> protect_data(const Bytes& plain) {
    const auto& key = process_key();
    // A 5-byte plaintext gives 24 + 16 + 5 = 45 bytes.
    Bytes sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                          sealed.data(), key.data());
    return sealed;
}

Result<Bytes> unprotect_data(const Bytes& sealed) {
    const auto& key = process_key();
    // Shorter input would make the size subtraction below wrap around; exactly nonce plus tag
    // passes and stands for an empty plaintext.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return fail("не удалось расшифровать: данные повреждены");
    }
    Bytes plain(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data() + crypto_secretbox_NONCEBYTES,
                                   sealed.size() - crypto_secretbox_NONCEBYTES, sealed.data(),
                                   key.data()) != 0) {
        return fail("не удалось расшифровать: данные повреждены");
    }
    return plain;
}

}  // namespace quorvane::deps
