// What other machines send a wake agent, and what it reads back from its own file: LAN beacon
// payloads, forwarded wake requests and neighbour-file texts. Beacons read back the same
// after a round trip and never from beyond 1024 bytes; a helper answers every request with a
// receipt or a refusal; a neighbour file that reads writes back to the same records.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/device_key.h"
#include "net/wol/beacon.h"
#include "net/wol/neighbour_file.h"
#include "net/wol/wake_agent.h"
#include "net/wol/wake_messages.h"
#include "proto/compact.h"
#include "proto/wake_records.h"

namespace {

using namespace quorvane::net::wol;

[[noreturn]] void fault(const char* what) {
    quorvane::fuzz::fault("wake_fuzz", what);
}

constexpr uint64_t kNow = 1'700'000'000;

WakeAgent& agent() {
    static WakeAgent* made = [] {
        std::array<uint8_t, 32> seed{};
        seed.fill(7);
        AgentServices services;
        services.unix_now = [] { return kNow; };
        services.send_packets = [](std::string_view, std::string_view,
                                   quorvane::proto::Ipv4Addr) -> quorvane::Status { return {}; };
        auto* fresh = new WakeAgent(NeighbourFile{},
                                    std::make_shared<const quorvane::net::DeviceKey>(
                                        quorvane::net::DeviceKey::from_seed(seed)),
                                    {}, services);
        set_local_networks(*fresh, {LocalNetwork{"AA:00:00:00:00:01", "net",
                                                 asio::ip::make_address_v4("10.0.0.2"), 24}});
        return fresh;
    }();
    return *made;
}

void beacon_case(std::span<const uint8_t> payload) {
    const auto decoded = quorvane::proto::decode_beacon(payload);
    if (!decoded) {
        return;
    }
    if (payload.size() > quorvane::proto::kMaxBeaconPayload) {
        fault("a beacon decoded from an oversized payload");
    }
    // Varints may come longer than needed; what they mean must survive a round trip.
    const auto again = quorvane::proto::decode_beacon(quorvane::proto::encode_beacon(*decoded));
    if (!again || *again != *decoded) {
        fault("a beacon that does not read back the same");
    }
    (void)verify_beacon(*decoded);
    const quorvane::net::SocketAddress source(decoded->ip, 26660);
    // No file is written by a fuzz run: a neighbour is never added without a valid signature.
    if (accept_beacon(agent(), source, payload) == BeaconOutcome::Added) {
        fault("an unsigned beacon became a neighbour");
    }
}

void request_case(std::span<const uint8_t> bytes) {
    auto decoded = quorvane::proto::decode_message<quorvane::proto::Request>(bytes);
    if (!decoded) {
        return;
    }
    const auto served = serve_wake_request(&agent(), decoded->value);
    if (served) {
        fault("a forged request was served");
    }
    (void)wake_request_hash(decoded->value);
}

void neighbour_file_case(std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto parsed = parse_neighbour_file(text);
    if (!parsed) {
        return;
    }
    const auto again = parse_neighbour_file(neighbour_file_text(*parsed));
    if (!again || *again != *parsed) {
        fault("a neighbour file that does not read back the same");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quorvane::fuzz::InputReader reader({data, size});
    const uint8_t kind = reader.byte();
    const auto rest = reader.rest();
    switch (kind % 3) {
        case 0:
            beacon_case(rest);
            break;
        case 1:
            request_case(rest);
            break;
        default:
            neighbour_file_case(rest);
            break;
    }
    return 0;
}
