/*
 * Starts libsodium on first use, whichever function is called first, and draws random bytes and
 * numbers from it.
 */
#include "common/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvane {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) {
            std::fputs("системный генератор случайных чисел\n", stderr);
            std::abort();
        }
    });
}

void random_bytes(std::span<uint8_t> out) {
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

uint64_t random_u64() {
    uint8_t bytes[8];
    random_bytes(bytes);
    uint64_t value = 0;
    // Going from the last byte down leaves bytes[0] lowest on any machine.
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

}  // namespace quorvane
