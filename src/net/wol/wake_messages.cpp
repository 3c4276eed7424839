/*
 * Builds and checks the signed bytes of a wake request and of the receipt that answers it. A
 * request is signed with the viewer's wake key and verified through its grant; a helper's receipt
 * then signs the hash of that request, and the requester compares it with its own. Each kind of
 * bytes starts with its own label, so a signature or hash of one kind cannot serve as another.
 * Both ends must build identical bytes, so any change of label, field or order breaks them.
 */
#include "net/wol/wake_messages.h"

#include <string_view>

#include <sodium.h>

#include "common/sha256.h"

namespace quorvane::net::wol {
namespace {

using quorvane::fail;
using quorvane::proto::Bytes;
using quorvane::proto::Request;

constexpr std::string_view kRequestLabel = "quorvane/wake/request/1";
constexpr std::string_view kHashLabel = "quorvane/wake/hash/1";
constexpr std::string_view kReceiptLabel = "quorvane/wake/receipt/1";

Bytes labelled(std::string_view label) {
    return Bytes(label.begin(), label.end());
}

// The request's fields before its signature, each as the compact encoding writes it.
void write_unsigned_request(const Request& request, Bytes& out) {
    // Leaves out the signature, which cannot cover itself; the request hash adds it afterwards.
    quorvane::proto::encode_grant(request.grant, out);
    quorvane::proto::Writer writer(out);
    writer.text(request.mac);
    writer.varint(request.at);
    writer.varint(request.nonce);
}

}  // namespace

// sodium_memcmp takes the same time wherever the bytes differ. The length check must come first,
// as it reads a.size() bytes from both; two empty spans are equal without touching their pointers.
bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

Bytes wake_request_signing_bytes(const Request& request) {
    Bytes out = labelled(kRequestLabel);
    write_unsigned_request(request, out);
    return out;
}

std::array<uint8_t, 32> wake_request_hash(const Request& request) {
    Bytes input = labelled(kHashLabel);
    write_unsigned_request(request, input);
    // With the signature included, a receipt refers to one signed request and not merely to equal
    // fields.
    quorvane::proto::Writer(input).bytes(request.signature);
    quorvane::Sha256 hash;
    hash.add(input);
    return hash.finish();
}

Bytes receipt_signing_bytes(std::span<const uint8_t> request_hash) {
    Bytes out = labelled(kReceiptLabel);
    quorvane::proto::Writer(out).bytes(request_hash);
    return out;
}

quorvane::Status verify_wake_request(const Request& request, const UnixClock& now) {
    QV_TRY(verify_grant(request.grant, now));
    const uint64_t current = now();
    // Subtracts the smaller from the larger, since unsigned values would wrap: times 100 and 130
    // give 30 either way round, so a clock ahead counts like one behind.
    const uint64_t distance = request.at > current ? request.at - current : current - request.at;
    if (distance > kRequestAgeLimitSeconds) {
        return fail("Запрос пробуждения устарел; повторите его");
    }
    bool granted = false;
    for (const auto& mac : request.grant.macs) {
        // Compares the text exactly, so the same MAC in another spelling is not granted.
        granted = granted || mac == request.mac;
    }
    if (!granted || request.signature.size() != ed25519_signature_size) {
        return fail("MAC не разрешён целевым ПК");
    }
    // The key comes from the grant, which is why the grant is verified first.
    if (!verify_ed25519(request.grant.viewer, wake_request_signing_bytes(request),
                        request.signature)) {
        return fail("Неверная подпись запроса пробуждения");
    }
    return {};
}

quorvane::Status verify_receipt(const Request& request, const quorvane::proto::Receipt& receipt,
                                std::span<const uint8_t> helper_key) {
    const auto hash = wake_request_hash(request);
    // Matching the hash refuses a genuine receipt for another request, for example one with a
    // different nonce.
    if (!same_bytes(receipt.helper, helper_key) || !same_bytes(receipt.request_hash, hash)) {
        return fail("Подтверждение относится к другому запросу");
    }
    if (!verify_ed25519(helper_key, receipt_signing_bytes(receipt.request_hash),
                        receipt.signature)) {
        return fail("Неверная подпись посредника");
    }
    return {};
}

// Does not check the request, so a caller has to verify it before signing for it.
quorvane::proto::Receipt make_receipt(const Request& request, const DeviceKey& key) {
    const auto hash = wake_request_hash(request);
    quorvane::proto::Receipt receipt;
    receipt.helper = copy_public_key(key);
    receipt.request_hash.assign(hash.begin(), hash.end());
    receipt.signature = sign_ed25519(key, receipt_signing_bytes(hash));
    return receipt;
}

Request sign_wake_request(const quorvane::proto::Grant& grant, std::string mac, uint64_t at,
                          uint64_t nonce, const DeviceKey& wake_key) {
    Request request;
    request.grant = grant;
    request.mac = std::move(mac);
    request.at = at;
    request.nonce = nonce;
    // Comes last, because it covers the fields set above.
    request.signature = sign_ed25519(wake_key, wake_request_signing_bytes(request));
    return request;
}

}  // namespace quorvane::net::wol
