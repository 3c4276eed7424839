/*
 * Checks how a device key is read from hex text, written back, used for signing and replaced when
 * the stored text is unusable. A fixed key in two encodings anchors the parsing tests: the short
 * form holds the seed alone, the long form also the public key. Both are accepted, but writing
 * gives the long form. The remaining tests use freshly made keys and judge them by round trips and
 * signatures.
 */
#include "net/device_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvane::net {
namespace {

// The Ed25519 example key of RFC 8410, section 10.3.
constexpr std::string_view rfc_seed =
    "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
constexpr std::string_view rfc_public_key =
    "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
// 16 bytes of header and 32 of seed make 48. The second byte counts what follows it: 0x2e is 46.
const std::string short_form = "302e020100300506032b657004220420" + std::string(rfc_seed);
// Adds 3 bytes of header and the 32-byte public key, 83 in all; the second byte is now 0x51, which
// is 81.
const std::string long_form = "3051020101300506032b657004220420" + std::string(rfc_seed) +
                              "812100" + std::string(rfc_public_key);

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

TEST(DeviceKey, ReadsBothFormsAndWritesTheFormWithThePublicKey) {
    for (const std::string& text : {short_form, long_form}) {
        auto key = parse_device_key_text(text);
        ASSERT_TRUE(key) << text;
        // For the short form this value is not in the text, so it must have been derived from the
        // seed.
        EXPECT_EQ(hex(copy_public_key(*key)), rfc_public_key);
        EXPECT_EQ(key->pkcs8().size(), device_key_document_size);
        EXPECT_EQ(device_key_text(*key), long_form);
    }
    std::string upper = long_form;
    std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
    EXPECT_TRUE(parse_device_key_text(upper));
}

TEST(DeviceKey, DamagedTextIsRefused) {
    // The index counts bytes, not digits: index 4 replaces characters 8 and 9. The text is taken
    // by value, so the shared forms stay intact.
    auto with_byte = [](std::string text, size_t index, std::string_view byte) {
        return text.replace(index * 2, 2, byte);
    };
    const std::string cases[] = {
        "",
        "zz",
        long_form.substr(1),                        // odd number of digits
        long_form.substr(0, long_form.size() - 2),  // 82 bytes
        long_form + "00",                           // trailing byte
        short_form + "00",
        with_byte(long_form, 82, "e2"),  // public key of another seed
        with_byte(long_form, 4, "00"),   // version 0 with a public key
        with_byte(short_form, 4, "01"),  // version 1 without one
        with_byte(long_form, 11, "6e"),  // X448, not Ed25519
        with_byte(long_form, 48, "a1"),  // public key under another tag
    };
    for (const auto& text : cases) {
        auto key = parse_device_key_text(text);
        ASSERT_FALSE(key) << text;
        // One message for all kinds of damage.
        EXPECT_EQ(key.error().full(), "повреждён ключ устройства");
    }
}

TEST(DeviceKey, NewKeyRoundTripsAndSigns) {
    auto key = load_device_key();
    ASSERT_TRUE(key);
    auto again = parse_device_key_text(device_key_text(*key));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
    // Each call without a stored text makes a different key.
    EXPECT_NE(load_device_key()->public_key(), key->public_key());

    const std::vector<uint8_t> message = {'h', 'i'};
    // Signed with the reparsed key and verified with the first one's public key, so the private
    // half must have survived the round trip.
    auto signature = sign_ed25519(*again, message);
    ASSERT_EQ(signature.size(), ed25519_signature_size);
    const auto public_key = copy_public_key(*key);
    EXPECT_TRUE(verify_ed25519(public_key, message, signature));
    EXPECT_FALSE(verify_ed25519(public_key, std::vector<uint8_t>{'h', 'o'}, signature));
    // A key of 31 bytes or a signature of 63 is answered with false, like a wrong one.
    EXPECT_FALSE(verify_ed25519(std::span(public_key).first(31), message, signature));
    EXPECT_FALSE(verify_ed25519(public_key, message, std::span(signature).first(63)));
    signature[0] ^= 1;
    EXPECT_FALSE(verify_ed25519(public_key, message, signature));
}

TEST(DeviceKey, StoredKeyIsKeptOrReplaced) {
    auto kept = stored_or_new_device_key(long_form);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->replaced);
    EXPECT_EQ(hex(kept->key.public_key()), rfc_public_key);

    // No text, an empty one and one cut after two bytes all lead to a new key instead of an error,
    // and the flag tells the caller so.
    for (std::optional<std::string_view> text :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
          std::optional<std::string_view>{"3051"}}) {
        auto made = stored_or_new_device_key(text);
        ASSERT_TRUE(made);
        EXPECT_TRUE(made->replaced);
        EXPECT_TRUE(parse_device_key_text(device_key_text(made->key)));
    }
}

}  // namespace
}  // namespace quorvane::net
