// The host's wake grant: its signed bytes and the checks a viewer makes before keeping it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/device_key.h"
#include "net/wol/grant.h"

namespace quorvane::net::wol {
namespace {

using quorvane::proto::Bytes;
using quorvane::proto::Grant;

constexpr uint64_t kNow = 1'700'000'000;
constexpr const char* kExpired = "Разрешение пробуждения истекло. Подключитесь к ПК ещё раз.";

const UnixClock kFixedClock = [] { return kNow; };

// A grant together with the host key that signed it. By default it passes verification; a test
// passes other values to have them signed, or alters grant afterwards so that the signature no
// longer fits.
struct SignedGrant {
    DeviceKey host = *load_device_key();
    Grant grant;

    explicit SignedGrant(std::vector<std::string> macs = {"102233445566"},
                         uint64_t expires = kNow + kGrantLifetimeSeconds) {
        // The viewer's key can be dropped after this, because the grant holds only its public part
        // and is signed by the host.
        const DeviceKey viewer = *load_device_key();
        grant.target = copy_public_key(host);
        grant.viewer = copy_public_key(viewer);
        grant.macs = std::move(macs);
        grant.expires = expires;
        // Must come after the fields are set, since the signature is computed over them.
        sign();
    }
    void sign() { grant.signature = sign_ed25519(host, grant_signing_bytes(grant)); }
};

// Turns the result into text, empty for an accepted grant, so a test can tell by the message which
// check refused it.
std::string check(const Grant& grant) {
    const auto verified = verify_grant(grant, kFixedClock);
    return verified ? "" : verified.error().message();
}

TEST(WolGrant, SignedBytesAreTheLabelAndTheFieldsWithoutTheSignature) {
    SignedGrant made;
    const Bytes bytes = grant_signing_bytes(made.grant);
    const std::string label = "quorvane/wake/grant/1";
    // After the 21 characters of the label come two keys with a length byte each (33 + 33), the
    // MAC count (1), one MAC with its length (13) and the expiry (5), 106 bytes in total.
    ASSERT_EQ(bytes.size(), label.size() + 33 + 33 + 1 + 13 + 5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 21), label);
    EXPECT_EQ(bytes[21], 0x20);
    EXPECT_TRUE(std::equal(made.grant.target.begin(), made.grant.target.end(), bytes.begin() + 22));
    EXPECT_EQ(bytes[54], 0x20);
    // The second key starts at 21 + 33 = 54, so the MAC count is at 87 and the length of the first
    // MAC at 88.
    EXPECT_EQ(bytes[87], 0x01);
    EXPECT_EQ(bytes[88], 0x0C);
    EXPECT_EQ(std::string(bytes.begin() + 89, bytes.begin() + 101), "102233445566");

    Grant other_signature = made.grant;
    other_signature.signature[0] ^= 1;
    EXPECT_EQ(grant_signing_bytes(other_signature), bytes);
}

TEST(WolGrant, SizesAndMacCountAreChecked) {
    EXPECT_EQ(check(SignedGrant().grant), "");
    // Sixteen MACs is the upper limit, and repeats are allowed. The seventeenth added below makes
    // the grant malformed, and so does an empty list.
    std::vector<std::string> sixteen(16, "102233445566");
    EXPECT_EQ(check(SignedGrant(sixteen).grant), "");
    sixteen.push_back("102233445566");
    EXPECT_EQ(check(SignedGrant(sixteen).grant), "Некорректное разрешение пробуждения");
    EXPECT_EQ(check(SignedGrant(std::vector<std::string>{}).grant),
              "Некорректное разрешение пробуждения");

    SignedGrant short_target;
    // The target is shortened after signing, so the signature no longer fits either. The answer is
    // still the message for a malformed grant, which shows that sizes are checked before the
    // signature.
    short_target.grant.target.pop_back();
    EXPECT_EQ(check(short_target.grant), "Некорректное разрешение пробуждения");
    SignedGrant long_signature;
    long_signature.grant.signature.push_back(0);
    EXPECT_EQ(check(long_signature.grant), "Некорректное разрешение пробуждения");
}

TEST(WolGrant, ExpiryIsAfterNowAndAtMost90DaysAnd5MinutesAhead) {
    // These grants are correctly signed, so only the expiry decides. The accepted range runs from
    // now + 1 to now + 7,776,300, which is 90 days (7,776,000 s) plus 300 s.
    EXPECT_EQ(check(SignedGrant({"102233445566"}, kNow).grant), kExpired);
    EXPECT_EQ(check(SignedGrant({"102233445566"}, kNow + 1).grant), "");
    EXPECT_EQ(check(SignedGrant({"102233445566"}, kNow + 7'776'300).grant), "");
    EXPECT_EQ(check(SignedGrant({"102233445566"}, kNow + 7'776'301).grant), kExpired);
}

TEST(WolGrant, MacsMustReadAndBeCanonical) {
    // parse_mac accepts separators and capitals, but a grant has to hold the canonical text:
    // twelve lower-case digits.
    EXPECT_EQ(check(SignedGrant({"10:22:33:44:55:66"}).grant), "Некорректный MAC в разрешении");
    EXPECT_EQ(check(SignedGrant({"1022334455AA"}).grant), "Некорректный MAC в разрешении");
    // The second MAC is not canonical either, yet the answer names the group address: the text is
    // parsed first and compared with its canonical form afterwards. One bad entry refuses the
    // whole grant.
    EXPECT_EQ(check(SignedGrant({"102233445566", "01:00:5e:00:00:01"}).grant),
              "Укажите MAC сетевого адаптера компьютера, а не групповой адрес");
}

TEST(WolGrant, AnyChangedFieldBreaksTheSignature) {
    const SignedGrant made({"102233445566", "0a1b2c3d4e5f"});
    std::vector<Grant> changed(5, made.grant);
    // The altered values still have the right size and form, and the expiry stays in range, so
    // they pass the earlier checks and fail only at the signature.
    changed[0].target[5] ^= 1;
    changed[1].viewer[5] ^= 1;
    changed[2].macs[1] = "0a1b2c3d4e5e";
    changed[3].expires -= 1;
    changed[4].signature[10] ^= 1;
    for (const auto& grant : changed) {
        EXPECT_EQ(check(grant), "Подпись разрешения не совпала");
    }
}

TEST(WolGrant, HostIssuesGrantsForItsFirstSixteenReadableMacs) {
    const DeviceKey host = *load_device_key();
    const Bytes viewer = copy_public_key(*load_device_key());
    std::vector<quorvane::proto::WakeAdapter> adapters(1);
    adapters[0].mac = "01:00:5E:00:00:01";  // a group address is no adapter to wake
    for (int i = 0; i < 17; ++i) {
        quorvane::proto::WakeAdapter adapter;
        // 10 + i stays between 10 and 26, always two digits, so the text is a readable MAC.
        // Seventeen of them is one more than a grant may hold.
        adapter.mac = "0A:1B:2C:3D:4E:" + std::to_string(10 + i);
        adapters.push_back(adapter);
    }
    const auto grant = issue_grant(host, viewer, adapters, kNow);
    ASSERT_TRUE(grant) << grant.error().full();
    ASSERT_EQ(grant->macs.size(), 16u);
    // The group address at the front is skipped without using up a place. The sixteen places go to
    // endings 10 to 25, and 26 is left out.
    EXPECT_EQ(grant->macs[0], "0a1b2c3d4e10");
    EXPECT_EQ(grant->macs[15], "0a1b2c3d4e25");
    EXPECT_EQ(grant->expires, kNow + 7'776'000);
    EXPECT_EQ(grant->target, copy_public_key(host));
    // The issued grant also passes the viewer's checks.
    EXPECT_EQ(check(*grant), "");

    EXPECT_EQ(issue_grant(host, Bytes(31, 1), adapters, kNow).error().message(),
              "Некорректный ключ зрителя");
    // With only the group address left there is no MAC to grant, and issuing fails instead of
    // returning an empty grant.
    EXPECT_EQ(issue_grant(host, viewer, {adapters[0]}, kNow).error().message(),
              "Нет физических сетевых карт для пробуждения");
}

}  // namespace
}  // namespace quorvane::net::wol
