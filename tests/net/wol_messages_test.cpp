// Signed wake requests and helper receipts: what each signature covers and the checks with
// their order and texts.
#include <gtest/gtest.h>

#include <string>

#include "net/device_key.h"
#include "net/wol/wake_messages.h"

namespace quorvane::net::wol {
namespace {

using quorvane::proto::Grant;
using quorvane::proto::Receipt;
using quorvane::proto::Request;

// Exercises signing and verification of wake requests and receipts against a clock stopped at
// kNow. Keys makes a grant signed by the host and a request signed by the viewer, and check
// reduces verification to its error text, empty on success. The tests begin with a valid request
// or receipt and vary it, so the text that comes back shows which check refused it.
constexpr uint64_t kNow = 1'700'000'000;
const UnixClock kFixedClock = [] { return kNow; };

// The refusals below need three different keys: the helper stands in for a wrong viewer, the host
// for a wrong helper.
struct Keys {
    DeviceKey host = *load_device_key();
    DeviceKey viewer = *load_device_key();
    DeviceKey helper = *load_device_key();

    Grant grant(uint64_t expires = kNow + 3600) const {
        Grant made;
        made.target = copy_public_key(host);
        made.viewer = copy_public_key(viewer);
        made.macs = {"102233445566", "0a1b2c3d4e5f"};
        made.expires = expires;
        // Signed last, because the signed bytes are built from the fields filled in above.
        made.signature = sign_ed25519(host, grant_signing_bytes(made));
        return made;
    }
    Request request(std::string mac = "0a1b2c3d4e5f", uint64_t at = kNow,
                    uint64_t nonce = 7) const {
        return sign_wake_request(grant(), std::move(mac), at, nonce, viewer);
    }
};

std::string check(const Request& request) {
    const auto verified = verify_wake_request(request, kFixedClock);
    return verified ? "" : verified.error().message();
}

TEST(WolMessages, RequestChecksInOrderWithTheirTexts) {
    const Keys keys;
    EXPECT_EQ(check(keys.request()), "");
    // The 120-second window is inclusive on both sides; 121 seconds either way is refused.
    EXPECT_EQ(check(keys.request("0a1b2c3d4e5f", kNow - 120)), "");
    EXPECT_EQ(check(keys.request("0a1b2c3d4e5f", kNow + 120)), "");
    EXPECT_EQ(check(keys.request("0a1b2c3d4e5f", kNow - 121)),
              "Запрос пробуждения устарел; повторите его");
    EXPECT_EQ(check(keys.request("0a1b2c3d4e5f", kNow + 121)),
              "Запрос пробуждения устарел; повторите его");
    // Letter case matters: the grant lists 0a1b2c3d4e5f in lower case.
    EXPECT_EQ(check(keys.request("0A1B2C3D4E5F")), "MAC не разрешён целевым ПК");

    // A signature one byte short shares the refusal of an unlisted MAC, not the bad-signature
    // text.
    Request short_signature = keys.request();
    short_signature.signature.pop_back();
    EXPECT_EQ(check(short_signature), "MAC не разрешён целевым ПК");

    const Request other_signer =
        sign_wake_request(keys.grant(), "0a1b2c3d4e5f", kNow, 7, keys.helper);
    EXPECT_EQ(check(other_signer), "Неверная подпись запроса пробуждения");

    // The grant is checked first: an expired one wins over a stale time.
    Request expired =
        sign_wake_request(keys.grant(kNow), "0a1b2c3d4e5f", kNow - 500, 7, keys.viewer);
    // Expiry equal to the current time already counts as expired.
    EXPECT_EQ(check(expired), "Разрешение пробуждения истекло. Подключитесь к ПК ещё раз.");

    // The signed bytes cover the grant's signature: a request cannot move to another grant.
    Request moved = keys.request();
    // This grant is valid by itself, so only the request's signature, made over the earlier grant,
    // can fail.
    moved.grant = keys.grant(kNow + 3601);
    EXPECT_EQ(check(moved), "Неверная подпись запроса пробуждения");
}

TEST(WolMessages, RequestHashCoversEveryFieldAndBothSignatures) {
    const Keys keys;
    const Request base = keys.request();
    const auto hash = wake_request_hash(base);
    EXPECT_EQ(wake_request_hash(base), hash);
    EXPECT_NE(wake_request_hash(keys.request("0a1b2c3d4e5f", kNow, 8)), hash);
    Request other = base;
    other.signature[5] ^= 1;
    EXPECT_NE(wake_request_hash(other), hash);
    // Restored first, or the bit flipped above would explain the new hash by itself.
    other = base;
    other.grant.signature[5] ^= 1;
    EXPECT_NE(wake_request_hash(other), hash);

    const auto signed_bytes = receipt_signing_bytes(hash);
    // 23 bytes of label, one byte holding 32 (0x20) and 32 more bytes make 56; asserting the size
    // first keeps the reads below in range.
    ASSERT_EQ(signed_bytes.size(), 23u + 1 + 32);
    EXPECT_EQ(std::string(signed_bytes.begin(), signed_bytes.begin() + 23),
              "quorvane/wake/receipt/1");
    EXPECT_EQ(signed_bytes[23], 0x20);
}

TEST(WolMessages, ReceiptMustNameTheAskedHelperAndThisRequest) {
    const Keys keys;
    const Request request = keys.request();
    const Receipt receipt = make_receipt(request, keys.helper);
    const auto helper_key = copy_public_key(keys.helper);
    EXPECT_TRUE(verify_receipt(request, receipt, helper_key));

    const auto text = [&](const Request& sent, const Receipt& got) {
        const auto verified = verify_receipt(sent, got, helper_key);
        return verified ? std::string() : verified.error().message();
    };
    // Another helper's key is refused before its signature is looked at.
    Receipt from_other = make_receipt(request, keys.host);
    EXPECT_EQ(text(request, from_other), "Подтверждение относится к другому запросу");
    EXPECT_EQ(text(keys.request("0a1b2c3d4e5f", kNow, 8), receipt),
              "Подтверждение относится к другому запросу");
    // Key and request still match here, so the check goes on to the signature.
    Receipt forged = receipt;
    forged.signature[0] ^= 1;
    EXPECT_EQ(text(request, forged), "Неверная подпись посредника");
}

}  // namespace
}  // namespace quorvane::net::wol
