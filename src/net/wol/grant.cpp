/*
 * Issues and checks the grants by which a host lets a viewer wake it. `issue_grant` collects
 * readable adapter MACs, fills in the keys and expiry and signs; `verify_grant` tests the form and
 * the time limits before the signature. Both use `grant_signing_bytes`, so altering that encoding
 * invalidates grants already handed out.
 */
#include "net/wol/grant.h"

#include <chrono>
#include <string_view>

#include "net/device_key.h"
#include "net/wol/mac.h"

namespace quorvane::net::wol {
namespace {

constexpr std::string_view kGrantLabel = "quorvane/wake/grant/1";
constexpr const char* kExpiredText = "Разрешение пробуждения истекло. Подключитесь к ПК ещё раз.";

}  // namespace

uint64_t unix_now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A negative count cast to unsigned would become a huge time and make grants look expired.
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

quorvane::proto::Bytes grant_signing_bytes(const quorvane::proto::Grant& grant) {
    quorvane::proto::Bytes out(kGrantLabel.begin(), kGrantLabel.end());
    quorvane::proto::Writer writer(out);
    write_value(writer, grant.target);
    write_value(writer, grant.viewer);
    write_value(writer, grant.macs);
    write_value(writer, grant.expires);
    return out;
}

quorvane::Status verify_grant(const quorvane::proto::Grant& grant, const UnixClock& now) {
    if (grant.target.size() != ed25519_public_key_size ||
        grant.viewer.size() != ed25519_public_key_size ||
        grant.signature.size() != ed25519_signature_size || grant.macs.empty() ||
        grant.macs.size() > kMaxGrantMacs) {
        return quorvane::fail("Некорректное разрешение пробуждения");
    }
    // A grant whose expiry equals the current second is already refused.
    if (grant.expires <= now()) {
        return quorvane::fail(kExpiredText);
    }
    // A grant issued just now passes on a viewer whose clock is 300 s behind the host's, since it
    // then ends exactly 7,776,300 s ahead; at 301 s behind it is refused.
    if (grant.expires > now() + kGrantLifetimeToleranceSeconds) {
        return quorvane::fail(kExpiredText);
    }
    for (const auto& mac : grant.macs) {
        const MagicPacket packet = QV_TRY(parse_mac(mac));
        const MacBytes bytes = mac_of(packet);
        // Requires the one spelling that `issue_grant` writes, so "10:22:33:44:55:66" is refused
        // although `parse_mac` reads it.
        if (canonical_mac_text(bytes) != mac) {
            return quorvane::fail("Некорректный MAC в разрешении");
        }
    }
    // The key comes from the grant itself, so success shows that `target` signed it, not that
    // `target` is the host the caller expects.
    if (!verify_ed25519(grant.target, grant_signing_bytes(grant), grant.signature)) {
        return quorvane::fail("Подпись разрешения не совпала");
    }
    return {};
}

quorvane::Result<quorvane::proto::Grant> issue_grant(
    const DeviceKey& device_key, std::span<const uint8_t> viewer_key,
    const std::vector<quorvane::proto::WakeAdapter>& adapters, uint64_t now) {
    if (viewer_key.size() != ed25519_public_key_size) {
        return quorvane::fail("Некорректный ключ зрителя");
    }
    quorvane::proto::Grant grant;
    for (const auto& adapter : adapters) {
        // Unreadable MACs take no place in the limit. With more than 16 readable ones, the order
        // of `adapters` decides which are kept.
        if (grant.macs.size() == kMaxGrantMacs) {
            break;
        }
        if (const auto packet = parse_mac(adapter.mac)) {
            grant.macs.push_back(canonical_mac_text(mac_of(*packet)));
        }
    }
    if (grant.macs.empty()) {
        return quorvane::fail("Нет физических сетевых карт для пробуждения");
    }
    grant.target = copy_public_key(device_key);
    grant.viewer.assign(viewer_key.begin(), viewer_key.end());
    grant.expires = now + kGrantLifetimeSeconds;
    // Signed last, because the bytes cover target, viewer, macs and expires.
    grant.signature = sign_ed25519(device_key, grant_signing_bytes(grant));
    return grant;
}

}  // namespace quorvane::net::wol
