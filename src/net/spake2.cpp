/*
 * Runs one side of a password-based key exchange. Starting reduces random bytes to a secret
 * scalar, blinds its public point with a multiple of a fixed point chosen by side, and returns the
 * message together with the state. Finishing removes the peer's blinding, multiplies by the own
 * scalar and hashes the whole transcript into the key. A state is usable only between a successful
 * start and its first finish or move, which used_ tracks, and its secrets are wiped at the end of
 * that span.
 */
#include "net/spake2.h"

#include <cstring>
#include <utility>

#include <sodium.h>

#include "common/random.h"

namespace quorvane::net {

using quorvane::fail;
using quorvane::Result;

namespace {

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ed25519_SCALARBYTES>;

// A fixed point with no known discrete logarithm: the label hashed to the curve.
Point point_from_label(std::string_view label) {
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(label.data()), label.size());
    Point point{};
    crypto_core_ed25519_from_uniform(point.data(), digest.data());
    return point;
}

// The label is part of the protocol: a side built with another label would remove the wrong
// blinding and derive a different key.
const Point& point_m() {
    static const Point point = point_from_label("quorvane SPAKE2 M v1");
    return point;
}

const Point& point_n() {
    static const Point point = point_from_label("quorvane SPAKE2 N v1");
    return point;
}

Scalar password_scalar(std::string_view password) {
    // The reduction takes 64 bytes, hence SHA-512; starting from so wide a value keeps the bias of
    // w modulo the 252-bit group order negligible.
    std::array<uint8_t, crypto_hash_sha512_BYTES> digest{};
    crypto_hash_sha512(digest.data(), reinterpret_cast<const uint8_t*>(password.data()),
                       password.size());
    Scalar w{};
    crypto_core_ed25519_scalar_reduce(w.data(), digest.data());
    sodium_memzero(digest.data(), digest.size());
    return w;
}

// w·P; false when P is no valid point. A zero w (probability 2^-252) gives
// the identity, so that the exchange stays correct for every password.
bool blinding(Point& out, const Scalar& w, const Point& point) {
    // The library's multiplication reports failure for a zero scalar, so that case is answered
    // here instead.
    if (sodium_is_zero(w.data(), w.size())) {
        out = {};
        out[0] = 1;  // the identity's encoding
        return true;
    }
    return crypto_scalarmult_ed25519_noclamp(out.data(), w.data(), point.data()) == 0;
}

uint8_t side_byte(Spake2Side side) {
    return side == Spake2Side::A ? 'A' : 'B';
}

// Each transcript field is its 8-byte little-endian length followed by it.
void absorb(crypto_hash_sha256_state& hash, std::span<const uint8_t> field) {
    // The length prefix keeps field borders unambiguous: without it "ab" then "c" would hash like
    // "a" then "bc". A 300-byte field (0x012c) starts with the bytes 2c 01 and six zeros.
    uint8_t length[8];
    uint64_t size = field.size();
    for (uint8_t& byte : length) {
        byte = static_cast<uint8_t>(size & 0xff);
        size >>= 8;
    }
    crypto_hash_sha256_update(&hash, length, sizeof length);
    crypto_hash_sha256_update(&hash, field.data(), field.size());
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()),
            reinterpret_cast<const uint8_t*>(text.data()) + text.size()};
}

}  // namespace

Spake2State::Spake2State(Spake2State&& other) noexcept
    : side_(other.side_),
      used_(other.used_),
      scalar_(other.scalar_),
      password_(other.password_),
      own_point_(other.own_point_),
      id_a_(std::move(other.id_a_)),
      id_b_(std::move(other.id_b_)) {
    // The arrays above were copied, not emptied, so the source still holds the secrets until this
    // wipe, which also makes its finish refuse.
    other.wipe();
}

Spake2State& Spake2State::operator=(Spake2State&& other) noexcept {
    // Without this check, self-assignment would wipe the secrets before copying them.
    if (this != &other) {
        wipe();
        side_ = other.side_;
        used_ = other.used_;
        scalar_ = other.scalar_;
        password_ = other.password_;
        own_point_ = other.own_point_;
        id_a_ = std::move(other.id_a_);
        id_b_ = std::move(other.id_b_);
        other.wipe();
    }
    return *this;
}

Spake2State::~Spake2State() {
    wipe();
}

void Spake2State::wipe() {
    // sodium_memzero is not optimised away, as a memset before destruction could be. The own point
    // is left, since it goes out in the message anyway.
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(password_.data(), password_.size());
    used_ = true;
}

Result<Spake2Key> Spake2State::finish(std::span<const uint8_t> peer_message) {
    if (used_) {
        return fail("обмен уже завершён");
    }
    // Wipes on every return below, refusals included, so one bad peer message uses up the state
    // and a retry needs a new start.
    struct WipeOnExit {
        Spake2State& state;
        ~WipeOnExit() { state.wipe(); }
    } wipe_on_exit{*this};

    // This must come before the reads below: one side byte plus a 32-byte point make exactly 33.
    if (peer_message.size() != spake2_message_size) {
        return fail("неверная длина сообщения");
    }
    const Spake2Side peer_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
    // Also turns away our own message when it is echoed back.
    if (peer_message[0] != side_byte(peer_side)) {
        return fail("сообщение не от другой стороны");
    }
    Point peer{};
    std::memcpy(peer.data(), peer_message.data() + 1, peer.size());
    // is_valid_point refuses non-canonical encodings, points off the main
    // subgroup and every point of small order, the identity among them.
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
        return fail("некорректная точка");
    }

    // The blinding to remove is the one the peer added. For side A the message is y·B + w·N;
    // taking away w·N leaves y·B, and multiplying by x gives xy·B, the same point side B reaches.
    const Point& peer_blind = side_ == Spake2Side::A ? point_n() : point_m();
    Point blind{};
    Point unblinded{};
    Point shared{};
    struct WipePoints {
        Point& a;
        Point& b;
        Point& c;
        ~WipePoints() {
            sodium_memzero(a.data(), a.size());
            sodium_memzero(b.data(), b.size());
            sodium_memzero(c.data(), c.size());
        }
    } wipe_points{blind, unblinded, shared};

    // The steps depend on each other in this order, and the chain stops at the first failure. The
    // last one also fails when unblinding leaves the identity.
    if (!blinding(blind, password_, peer_blind) ||
        crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0) {
        return fail("некорректная точка");
    }

    // Ordered by side rather than by own and peer, so both ends hash the same sequence.
    const Point& point_a = side_ == Spake2Side::A ? own_point_ : peer;
    const Point& point_b = side_ == Spake2Side::A ? peer : own_point_;
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    absorb(hash, id_a_);
    absorb(hash, id_b_);
    absorb(hash, point_a);
    absorb(hash, point_b);
    absorb(hash, shared);
    absorb(hash, password_);
    // A different password is not reported as an error here: it merely yields a key that does not
    // match the peer's.
    Spake2Key key{};
    crypto_hash_sha256_final(&hash, key.data());
    sodium_memzero(&hash, sizeof hash);
    return key;
}

Result<Spake2Start> spake2_start_with_random(Spake2Side side, std::string_view password,
                                             std::string_view id_a, std::string_view id_b,
                                             std::span<const uint8_t, spake2_random_size> random) {
    quorvane::ensure_sodium();
    // The state begins with used_ true, and an early return destroys it, which wipes whatever was
    // filled in.
    Spake2State state;
    state.side_ = side;
    state.id_a_ = bytes_of(id_a);
    state.id_b_ = bytes_of(id_b);
    crypto_core_ed25519_scalar_reduce(state.scalar_.data(), random.data());
    if (sodium_is_zero(state.scalar_.data(), state.scalar_.size())) {
        return fail("случайное число сводится к нулю");
    }
    state.password_ = password_scalar(password);

    const Point& own_blind = side == Spake2Side::A ? point_m() : point_n();
    Point base_part{};
    Point blind{};
    const bool ok =
        crypto_scalarmult_ed25519_base_noclamp(base_part.data(), state.scalar_.data()) == 0 &&
        blinding(blind, state.password_, own_blind) &&
        crypto_core_ed25519_add(state.own_point_.data(), base_part.data(), blind.data()) == 0;
    // Both points are wiped before ok is examined, so the failure path clears them too.
    sodium_memzero(base_part.data(), base_part.size());
    sodium_memzero(blind.data(), blind.size());
    if (!ok) {
        return fail("ошибка операции группы");
    }
    // Set only now that the scalar, w and own point are all in place; finish refuses until then.
    state.used_ = false;

    Spake2Message message{};
    message[0] = side_byte(side);
    std::memcpy(message.data() + 1, state.own_point_.data(), state.own_point_.size());
    return Spake2Start{std::move(state), message};
}

Spake2Start spake2_start(Spake2Side side, std::string_view password, std::string_view id_a,
                         std::string_view id_b) {
    quorvane::ensure_sodium();
    std::array<uint8_t, spake2_random_size> random{};
    for (;;) {
        quorvane::random_bytes(random);
        auto started = spake2_start_with_random(side, password, id_a, id_b, random);
        if (started) {
            // These bytes determine the scalar, so they are wiped as the scalar itself is.
            sodium_memzero(random.data(), random.size());
            return std::move(*started);
        }
        // Only a scalar that reduces to 0 gets here: draw again.
    }
}

}  // namespace quorvane::net
