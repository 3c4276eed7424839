/*
 * Checks a password-based key exchange in which each side starts with a password and two
 * identities, sends one message and turns the other's message into a key. Fixed random bytes pin
 * the exact messages and key, while fresh random starts show when two keys agree. A state can be
 * finished once, so the cases build a new one for each attempt. The rest feeds in malformed
 * messages and unusable curve points, which have to be refused before a key comes out.
 */
#include "net/spake2.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

namespace quorvane::net {
namespace {

// Both sides pass the viewer's identity first and the host's second, whichever side they are; a
// differing identity gives differing keys, as a case below shows.
constexpr std::string_view viewer_id = "quorvane-viewer";
constexpr std::string_view host_id = "quorvane-host";

// sodium_bin2hex writes a closing zero byte as well, so the text is made one longer than two
// digits per byte and then shortened by that byte.
std::string hex(std::span<const uint8_t> bytes) {
    std::string text(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

// Predictable bytes in place of random ones: first, first + 1 and so on, wrapping past 255 through
// the cast.
std::array<uint8_t, spake2_random_size> counting_bytes(uint8_t first) {
    std::array<uint8_t, spake2_random_size> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

// The two sides count from different bytes, so they do not share a secret number and the fixed
// messages depend on each side's own.
Spake2Start fixed_start(Spake2Side side, std::string_view password) {
    auto started = spake2_start_with_random(side, password, viewer_id, host_id,
                                            counting_bytes(side == Spake2Side::A ? 0x01 : 0x41));
    EXPECT_TRUE(started);
    return std::move(*started);
}

// Frozen: a change here breaks every exchange with released builds.
TEST(Spake2, FixedVectors) {
    auto a = fixed_start(Spake2Side::A, "correct horse");
    auto b = fixed_start(Spake2Side::B, "correct horse");
    EXPECT_EQ(hex(a.message), "41e33506f39600a288a9912f48a3e0ca694999194ad649e080019960275c0ec790");
    EXPECT_EQ(hex(b.message), "4216a02ec2587bad10df196dd20468d26e6378c80be9c55c6fd54b3e69f91d48ad");
    auto key_a = a.state.finish(b.message);
    // Each side finishes with the other's message, never with its own.
    auto key_b = b.state.finish(a.message);
    ASSERT_TRUE(key_a);
    ASSERT_TRUE(key_b);
    EXPECT_EQ(hex(*key_a), "ccea6901e485121658e724cf83b5a0aa8db2956593f96bda85ea068503e00561");
    // Only side A's key is compared with the frozen text; equality then pins side B's as well.
    EXPECT_EQ(*key_a, *key_b);
}

TEST(Spake2, SamePasswordAgreesOtherPasswordOrIdentityDoesNot) {
    struct Case {
        std::string_view password_b;
        std::string_view id_b;
        bool agree;
    } cases[] = {
        {"pa55word", host_id, true},
        {"", host_id, true},  // the empty password is still a password
        {"pa55worD", host_id, false},
        {"pa55word", "quorvane-hos7", false},
    };
    for (const auto& c : cases) {
        // Side A uses the empty password only in the row where side B does too, so that row tests
        // two equal empty passwords and not a mismatch.
        const std::string_view password_a = c.password_b.empty() ? "" : "pa55word";
        auto a = spake2_start(Spake2Side::A, password_a, viewer_id, host_id);
        auto b = spake2_start(Spake2Side::B, c.password_b, viewer_id, c.id_b);
        auto key_a = a.state.finish(b.message);
        auto key_b = b.state.finish(a.message);
        // Finishing succeeds even when password or identity differ. The mismatch shows only in the
        // keys, so a successful finish is no proof that the passwords match.
        ASSERT_TRUE(key_a && key_b) << c.password_b;
        EXPECT_EQ(*key_a == *key_b, c.agree) << c.password_b << " " << c.id_b;
    }
}

TEST(Spake2, FreshStartsDifferAndAStateFinishesOnce) {
    auto first = spake2_start(Spake2Side::A, "pw", viewer_id, host_id);
    auto second = spake2_start(Spake2Side::A, "pw", viewer_id, host_id);
    // Equal inputs must still give different messages, as each start draws its own random bytes.
    EXPECT_NE(first.message, second.message);

    auto b = spake2_start(Spake2Side::B, "pw", viewer_id, host_id);
    ASSERT_TRUE(first.state.finish(b.message));
    // The message is the same good one as before, so the refusal comes from the spent state.
    EXPECT_FALSE(first.state.finish(b.message));
    // A moved-from state is spent as well.
    Spake2State moved = std::move(second.state);
    EXPECT_FALSE(second.state.finish(b.message));
    EXPECT_TRUE(moved.finish(b.message));
}

TEST(Spake2, RefusesBadPeerMessages) {
    auto honest = spake2_start(Spake2Side::B, "pw", viewer_id, host_id);
    // A message is one side byte and a 32-byte point. The span points into honest.message, which
    // has to stay unchanged while it is used.
    const auto valid_point = std::span(honest.message).subspan(1);

    auto message_with = [](uint8_t side, std::span<const uint8_t> point) {
        std::vector<uint8_t> message{side};
        message.insert(message.end(), point.begin(), point.end());
        return message;
    };
    // The point (0, 1): y = 1 with its low byte first.
    std::array<uint8_t, 32> identity{1};
    std::array<uint8_t, 32> off_curve{2};  // y = 2 has no x
    std::array<uint8_t, 32> order_two{};   // (0, -1)
    // The field prime p is 2^255 - 19, so -1 is p - 1 = 2^255 - 20. With the low byte first that
    // is ec, thirty bytes of ff, then 7f.
    order_two.fill(0xff);
    order_two[0] = 0xec;
    order_two[31] = 0x7f;
    std::array<uint8_t, 32> non_canonical{};  // y = p
    // One more than the value above is p itself, a second way to write y = 0, which a strict
    // decoder refuses.
    non_canonical.fill(0xff);
    non_canonical[0] = 0xed;
    non_canonical[31] = 0x7f;
    std::array<uint8_t, 32> mixed_order{};  // valid point plus a torsion point
    // The sum lies on the curve but outside the prime-order subgroup, so a check for the curve
    // equation alone would let it through.
    ASSERT_EQ(crypto_core_ed25519_add(mixed_order.data(), valid_point.data(), order_two.data()), 0);

    const std::vector<uint8_t> cases[] = {
        {},
        std::vector<uint8_t>(honest.message.begin(), honest.message.end() - 1),
        message_with('B', off_curve),
        message_with('A', valid_point),  // our own side
        message_with('C', valid_point),
        message_with('B', identity),
        message_with('B', order_two),
        message_with('B', non_canonical),
        message_with('B', mixed_order),
    };
    for (const auto& message : cases) {
        // A new state for each message; one used before could refuse for being spent and hide a
        // message that is wrongly accepted.
        auto a = spake2_start(Spake2Side::A, "pw", viewer_id, host_id);
        EXPECT_FALSE(a.state.finish(message)) << hex(message);
    }
    // The counter-check: the untouched message is accepted, so the refusals above are owed to what
    // was changed.
    auto a = spake2_start(Spake2Side::A, "pw", viewer_id, host_id);
    EXPECT_TRUE(a.state.finish(honest.message));
}

// Random bytes given by the caller cannot be replaced by better ones, so the start itself fails
// and no message is made.
TEST(Spake2, RandomBytesReducingToZeroAreRefused) {
    std::array<uint8_t, spake2_random_size> zero{};
    EXPECT_FALSE(spake2_start_with_random(Spake2Side::A, "pw", viewer_id, host_id, zero));
}

}  // namespace
}  // namespace quorvane::net
