/*
 * Signs LAN beacons and checks received ones. `sign_beacon` and `verify_beacon` both take the
 * signed bytes from `beacon_signing_bytes`, so a change to its label, field order or encoding
 * makes beacons of differing builds fail each other's check.
 */
#include "net/wol/beacon.h"

#include <string_view>

#include "net/wol/mac.h"

namespace quorvane::net::wol {
namespace {

// Sets these signatures apart from others made with the same device key, such as those on grants.
constexpr std::string_view kBeaconLabel = "quorvane/wake/lan/1";

}  // namespace

quorvane::proto::Bytes beacon_signing_bytes(const quorvane::proto::Beacon& beacon) {
    quorvane::proto::Bytes out(kBeaconLabel.begin(), kBeaconLabel.end());
    quorvane::proto::Writer writer(out);
    writer.bytes(beacon.key);
    writer.text(beacon.mac);
    const auto octets = beacon.ip.to_bytes();
    writer.raw(octets);
    writer.u8(beacon.prefix);
    writer.varint(beacon.at);
    return out;
}

bool verify_beacon(const quorvane::proto::Beacon& beacon) {
    if (beacon.key.size() != ed25519_public_key_size ||
        beacon.signature.size() != ed25519_signature_size ||
        beacon.mac.size() > kMaxBeaconMacBytes || beacon.prefix < 1 || beacon.prefix > 30) {
        return false;
    }
    // The text only has to be readable: "-" separators pass too. The beacon's time is not judged
    // here.
    if (!parse_mac(beacon.mac)) {
        return false;
    }
    return verify_ed25519(beacon.key, beacon_signing_bytes(beacon), beacon.signature);
}

quorvane::proto::Beacon sign_beacon(const DeviceKey& key, std::string mac,
                                    quorvane::proto::Ipv4Addr ip, uint8_t prefix, uint64_t at) {
    quorvane::proto::Beacon beacon;
    beacon.key = copy_public_key(key);
    beacon.mac = std::move(mac);
    beacon.ip = ip;
    beacon.prefix = prefix;
    beacon.at = at;
    // Must come last, since the signature covers the fields set above.
    beacon.signature = sign_ed25519(key, beacon_signing_bytes(beacon));
    return beacon;
}

}  // namespace quorvane::net::wol
