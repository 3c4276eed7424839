// The beacons a wake agent has accepted from other PCs of its networks, kept in
// "wake-neighbours-<device key hex>.json" so that a restarted agent still knows whom it can
// wake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "net/device_key.h"
#include "net/wol/grant.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

// The beacon last accepted from one PC on one network, and that network's own text.
struct Neighbour {
    quorvane::proto::Beacon beacon;
    std::string network;
    bool operator==(const Neighbour&) const = default;
};

using NeighbourList = Guarded<std::vector<Neighbour>>;

inline constexpr size_t kMaxNeighbours = 128;
inline constexpr uint64_t kNeighbourLifetimeSeconds = 7'776'000;
inline constexpr uintmax_t kMaxNeighbourFileBytes = 131'072;

// Absolute difference of two Unix times.
inline uint64_t seconds_apart(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

std::filesystem::path neighbour_file_path(const std::filesystem::path& data_folder,
                                          const Ed25519PublicKey& device_key);

// The compact JSON of a neighbour list ("[]" for none).
std::string neighbour_file_text(const std::vector<Neighbour>& neighbours);
// Reads the file's text; any error in the text or in one record fails the whole.
quorvane::Result<std::vector<Neighbour>> parse_neighbour_file(std::string_view text);

// Where the list is kept, and whether the file there held something unreadable that must be
// kept aside ("<name>.damaged-<unix seconds>") before the next write replaces it.
struct NeighbourFile {
    std::filesystem::path path;
    bool keep_aside = false;
};

struct LoadedNeighbours {
    NeighbourFile file;
    std::vector<Neighbour> neighbours;
};

// The file's path and its usable records (verified beacons less than 90 days from now, the
// first 128 of them). A missing, oversized, unreadable or damaged file gives no records; a
// damaged one is kept aside before the agent's next write replaces it.
LoadedNeighbours load_neighbours(const std::filesystem::path& data_folder,
                                 const Ed25519PublicKey& device_key,
                                 const UnixClock& now = unix_now_seconds);

// Writes the whole list (0600, through a private temporary file); a failure is logged.
void save_neighbours(NeighbourFile& file, const NeighbourList& neighbours);

}  // namespace quorvane::net::wol
