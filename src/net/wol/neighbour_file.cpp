/*
 * Turns a list of accepted beacons into compact JSON and back, and carries it on disk from one run
 * of the agent to the next. Loading goes from a size check through strict parsing to a filter by
 * signature and age; saving prepares the folder, sets a damaged file aside and then writes the new
 * text. NeighbourFile joins the two: load_neighbours sets keep_aside when the text does not parse,
 * and save_neighbours acts on it and clears it, so the object that loading returned has to be the
 * one given to saving.
 */
#include "net/wol/neighbour_file.h"

#include <unistd.h>

#include <system_error>

#include <fmt/core.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/strict_json.h"
#include "net/wol/beacon.h"
#include "os/linux/atomic_file.h"
#include "os/linux/known_folders.h"
#include "os/linux/state_file.h"

namespace quorvane::net::wol {
namespace {

using nlohmann::json;
using quorvane::fail;
using quorvane::Result;
using quorvane::proto::Beacon;
using quorvane::proto::Bytes;

constexpr std::string_view kAgentTarget = "quorvane_net::wol::auto::agent";

// Bytes become decimal numbers, the form read_byte_array expects: {1, 255} gives [1,255] and no
// bytes give [].
void write_byte_array(std::string& out, const Bytes& bytes) {
    out += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(bytes[i]);
    }
    out += ']';
}

// Lets the JSON library do the quoting and escaping. The replace handler puts U+FFFD in place of
// malformed UTF-8, where the default handler would throw.
void write_string(std::string& out, std::string_view text) {
    out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Bytes> read_byte_array(const json& value) {
    if (!value.is_array()) {
        return fail(quorvane::invalid_json_type(value, "a sequence"));
    }
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        // The integer test comes first because get would throw on a string and would cut 1.5 down
        // to 1. Then 0 and 255 pass, while -1 and 256 are refused.
        if (!element.is_number_integer() || element.get<int64_t>() < 0 ||
            element.get<int64_t>() > 255 ||
            (element.is_number_unsigned() && element.get<uint64_t>() > 255)) {
            return fail(quorvane::invalid_json_type(element, "u8"));
        }
        bytes.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
    }
    return bytes;
}

// A negative or fractional number is not held as unsigned, so it fails here whatever max is; max
// itself is allowed.
Result<uint64_t> read_unsigned(const json& value, uint64_t max, std::string_view expected) {
    if (value.is_number_unsigned() && value.get<uint64_t>() <= max) {
        return value.get<uint64_t>();
    }
    return fail(quorvane::invalid_json_type(value, expected));
}

Result<Beacon> deserialize_beacon(const json& value) {
    // The numbers given to required and required_string are positions in this list of names: 0 is
    // key, 5 is signature. Reordering the names means renumbering the calls.
    const auto fields = QV_TRY(quorvane::RecordFields::open(
        value, "struct Beacon", {"key", "mac", "ip", "prefix", "at", "signature"}));
    const json* key = QV_TRY(fields.required(0));
    const json* prefix = QV_TRY(fields.required(3));
    const json* at = QV_TRY(fields.required(4));
    const json* signature = QV_TRY(fields.required(5));
    Beacon beacon;
    beacon.key = QV_TRY(read_byte_array(*key));
    // The MAC is kept as the text it came in; whether it reads as a MAC is settled later, by
    // canonical_beacon_mac in the agent.
    beacon.mac = QV_TRY(fields.required_string(1));
    const std::string ip = QV_TRY(fields.required_string(2));
    std::error_code bad;
    // The error_code overload reports a malformed address through bad instead of throwing.
    beacon.ip = asio::ip::make_address_v4(ip, bad);
    if (bad) {
        return fail("invalid IPv4 address syntax");
    }
    // The limit is that of the type, so 0 or 200 still pass here; the agent checks the usable
    // range 1 to 30 when it matches networks.
    beacon.prefix = static_cast<uint8_t>(QV_TRY(read_unsigned(*prefix, 255, "u8")));
    beacon.at = QV_TRY(read_unsigned(*at, UINT64_MAX, "u64"));
    beacon.signature = QV_TRY(read_byte_array(*signature));
    return beacon;
}

Result<Neighbour> deserialize_neighbour(const json& value) {
    const auto fields =
        QV_TRY(quorvane::RecordFields::open(value, "struct Neighbour", {"beacon", "network"}));
    Neighbour neighbour;
    const json* beacon = QV_TRY(fields.required(0));
    neighbour.beacon = QV_TRY(deserialize_beacon(*beacon));
    neighbour.network = QV_TRY(fields.required_string(1));
    return neighbour;
}

}  // namespace

std::filesystem::path neighbour_file_path(const std::filesystem::path& data_folder,
                                          const Ed25519PublicKey& device_key) {
    // The key in the name gives each device key its own file within one data folder.
    return data_folder / fmt::format("wake-neighbours-{}.json", quorvane::hex_string(device_key));
}

std::string neighbour_file_text(const std::vector<Neighbour>& neighbours) {
    std::string out = "[";
    for (size_t i = 0; i < neighbours.size(); ++i) {
        const Beacon& beacon = neighbours[i].beacon;
        if (i != 0) {
            out += ',';
        }
        // The field names here must match those in deserialize_beacon and deserialize_neighbour,
        // since the text is assembled by hand and not from a shared description.
        out += "{\"beacon\":{\"key\":";
        write_byte_array(out, beacon.key);
        out += ",\"mac\":";
        write_string(out, beacon.mac);
        out += ",\"ip\":";
        write_string(out, beacon.ip.to_string());
        out += fmt::format(",\"prefix\":{},\"at\":{},\"signature\":", beacon.prefix, beacon.at);
        write_byte_array(out, beacon.signature);
        out += "},\"network\":";
        write_string(out, neighbours[i].network);
        out += '}';
    }
    out += ']';
    return out;
}

Result<std::vector<Neighbour>> parse_neighbour_file(std::string_view text) {
    const json document = QV_TRY(quorvane::parse_strict_json(text));
    if (!document.is_array()) {
        return fail(quorvane::invalid_json_type(document, "a sequence"));
    }
    std::vector<Neighbour> neighbours;
    neighbours.reserve(document.size());
    for (const auto& record : document) {
        neighbours.push_back(QV_TRY(deserialize_neighbour(record)));
    }
    return neighbours;
}

LoadedNeighbours load_neighbours(const std::filesystem::path& data_folder,
                                 const Ed25519PublicKey& device_key, const UnixClock& now) {
    LoadedNeighbours loaded{{neighbour_file_path(data_folder, device_key)}, {}};
    const auto& path = loaded.file.path;
    std::error_code failed;
    const auto size = std::filesystem::file_size(path, failed);
    // A missing file also ends here, through the error code. The size is tested before reading, so
    // a file above the limit is not loaded into memory; one of exactly 131072 bytes still is.
    if (failed || size > kMaxNeighbourFileBytes) {
        return loaded;
    }
    const auto content = quorvane::os::read_state_file(path);
    // Two separate cases: the read failed, or it succeeded and had no content to give.
    if (!content || !*content) {
        return loaded;
    }
    auto parsed = parse_neighbour_file(**content);
    if (!parsed) {
        // Nothing is moved yet; the flag makes the next save_neighbours set the file aside first.
        loaded.file.keep_aside = true;
        return loaded;
    }
    // Read once, so that all records are judged against the same moment.
    const uint64_t current = now();
    for (auto& neighbour : *parsed) {
        // The cap counts accepted records, not those looked at: of 130 records with 5 rejected,
        // the other 125 are kept.
        if (loaded.neighbours.size() == kMaxNeighbours) {
            break;
        }
        // The signature is checked again because the file may have changed since it was written.
        // The age is an absolute difference, so a beacon dated 90 days or more ahead is dropped
        // like one that old.
        if (verify_beacon(neighbour.beacon) &&
            seconds_apart(neighbour.beacon.at, current) < kNeighbourLifetimeSeconds) {
            loaded.neighbours.push_back(std::move(neighbour));
        }
    }
    return loaded;
}

void save_neighbours(NeighbourFile& file, const NeighbourList& neighbours) {
    const auto folder = file.path.parent_path();
    // A bare file name has an empty parent path, and then there is no folder to prepare.
    if (!folder.empty()) {
        const auto made = quorvane::os::open_owned_folder(folder, ::geteuid(), 0700);
        if (!made) {
            quorvane::log_debug(kAgentTarget, "Сохранить соседей WOL: {}", made.error().message());
            return;
        }
    }
    // Must come before the write, which replaces the file. If setting it aside fails, nothing is
    // written and the flag stays set, so the damaged content remains and the next save tries
    // again.
    if (file.keep_aside) {
        const auto aside = quorvane::os::keep_damaged_file(file.path);
        if (!aside) {
            quorvane::log_debug(kAgentTarget, "Сохранить соседей WOL: {}", aside.error().message());
            return;
        }
        file.keep_aside = false;
    }
    // The lock lasts until the end of this statement: the text is built from a consistent list,
    // and the slower disk write runs without holding up other users of it.
    const std::string text = neighbour_file_text(*neighbours.lock());
    const auto written = quorvane::os::write_file_atomic(file.path, text);
    if (!written) {
        quorvane::log_debug(kAgentTarget, "Сохранить соседей WOL: {}", written.error().message());
    }
}

}  // namespace quorvane::net::wol
