// SPAKE2 (RFC 9382 style) over the prime-order edwards25519 group.
//
// Side A sends 'A' || x·B + w·M, side B sends 'B' || y·B + w·N, where w is
// SHA-512(password) reduced mod the group order and M, N are fixed points
// hashed to the curve. Both sides derive the same 32-byte key only when they
// started with the same password and the same identities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quorvane::net {

inline constexpr size_t spake2_message_size = 33;
inline constexpr size_t spake2_key_size = 32;
inline constexpr size_t spake2_random_size = 64;

enum class Spake2Side { A, B };

using Spake2Message = std::array<uint8_t, spake2_message_size>;
using Spake2Key = std::array<uint8_t, spake2_key_size>;

struct Spake2Start;

// One side's secret part of an exchange. Consumed by `finish`; the secrets are
// wiped when it finishes or is destroyed.
class Spake2State {
  public:
    Spake2State(Spake2State&& other) noexcept;
    Spake2State& operator=(Spake2State&& other) noexcept;
    Spake2State(const Spake2State&) = delete;
    Spake2State& operator=(const Spake2State&) = delete;
    ~Spake2State();

    // Derives the shared key from the peer's 33-byte message. Refuses a
    // message of another length, from the same side, or whose point is not a
    // valid group element (the identity included). A state finishes once.
    quorvane::Result<Spake2Key> finish(std::span<const uint8_t> peer_message);

  private:
    friend quorvane::Result<Spake2Start> spake2_start_with_random(
        Spake2Side, std::string_view, std::string_view, std::string_view,
        std::span<const uint8_t, spake2_random_size>);
    Spake2State() = default;
    void wipe();

    Spake2Side side_ = Spake2Side::A;
    bool used_ = true;
    std::array<uint8_t, 32> scalar_{};    // x or y
    std::array<uint8_t, 32> password_{};  // w
    std::array<uint8_t, 32> own_point_{};
    std::vector<uint8_t> id_a_;
    std::vector<uint8_t> id_b_;
};

struct Spake2Start {
    Spake2State state;
    Spake2Message message;
};

// Starts an exchange with a fresh random scalar (never 0).
Spake2Start spake2_start(Spake2Side side, std::string_view password, std::string_view id_a,
                         std::string_view id_b);

// Starts an exchange with the scalar reduced from the given 64 bytes; fails
// when they reduce to 0. Used where the messages must be reproducible.
quorvane::Result<Spake2Start> spake2_start_with_random(
    Spake2Side side, std::string_view password, std::string_view id_a, std::string_view id_b,
    std::span<const uint8_t, spake2_random_size> random);

}  // namespace quorvane::net
