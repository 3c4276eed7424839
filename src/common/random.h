// The system random generator (libsodium's randombytes over getrandom).
#pragma once

#include <cstdint>
#include <span>

namespace quorvane {

// Initialises libsodium once for the process; every user of its primitives calls this
// first. When the library cannot start, the process stops with
// "системный генератор случайных чисел".
void ensure_sodium();

// Fills `out` with random bytes.
void random_bytes(std::span<uint8_t> out);

// A 64-bit number from 8 random bytes read little-endian.
uint64_t random_u64();

}  // namespace quorvane
