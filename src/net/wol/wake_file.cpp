/*
 * Turns the map of wake profiles into JSON text and back. Writing builds one ordered object per
 * record, so members appear in the order they are assigned. Reading parses the text strictly,
 * opens each record with a list of its member names and fetches the values by their position in
 * that list. Names and order in the two halves have to match, since a record may also be stored as
 * a plain array of values. The first error ends the reading, and no partial map is returned.
 */
#include "net/wol/wake_file.h"

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/peer_text.h"
#include "common/strict_json.h"
#include "net/servers.h"

namespace quorvane::net::wol {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using quorvane::fail;
using quorvane::failf;
using quorvane::invalid_json_type;
using quorvane::read_json_bool;
using quorvane::read_json_string;
using quorvane::RecordFields;
using quorvane::Result;
using quorvane::proto::Bytes;
using quorvane::proto::Grant;
using quorvane::proto::WakeAdapter;

// ---- Writing ----

ordered_json bytes_json(const Bytes& bytes) {
    // Bytes become an array of numbers: the two bytes 0 and 255 give [0, 255], and an empty value
    // gives [] rather than null.
    ordered_json out = ordered_json::array();
    for (const uint8_t byte : bytes) {
        out.push_back(byte);
    }
    return out;
}

ordered_json grant_json(const Grant& grant) {
    // The order of these assignments is the order in the file and equals the name list in
    // read_grant.
    ordered_json out = ordered_json::object();
    out["target"] = bytes_json(grant.target);
    out["viewer"] = bytes_json(grant.viewer);
    out["macs"] = grant.macs;
    out["expires"] = grant.expires;
    out["signature"] = bytes_json(grant.signature);
    return out;
}

ordered_json adapter_json(const WakeAdapter& adapter) {
    ordered_json out = ordered_json::object();
    out["name"] = adapter.name;
    out["mac"] = adapter.mac;
    out["wired"] = adapter.wired;
    out["connected"] = adapter.connected;
    // The pair is written as an array of two, address text first, which is the form read_ipv4_pair
    // expects; no address is an explicit null.
    if (adapter.ipv4) {
        out["ipv4"] = ordered_json::array(
            {adapter.ipv4->first.to_string(), static_cast<unsigned>(adapter.ipv4->second)});
    } else {
        out["ipv4"] = nullptr;
    }
    return out;
}

// These texts are the file format: read_mode accepts exactly these spellings, so a new mode needs
// a line in both.
const char* mode_text(WakeMode mode) {
    switch (mode) {
        case WakeMode::Auto:
            return "Auto";
        case WakeMode::Local:
            return "Local";
        case WakeMode::Relay:
            return "Relay";
    }
    // Reached only by a value outside the enum; it still yields a text that read_mode can read.
    return "Auto";
}

ordered_json profile_json(const Profile& profile) {
    ordered_json out = ordered_json::object();
    out["mac"] = profile.mac;
    out["destination"] = profile.destination;
    out["automatic"] = profile.automatic;
    ordered_json adapters = ordered_json::array();
    for (const auto& adapter : profile.adapters) {
        adapters.push_back(adapter_json(adapter));
    }
    out["adapters"] = std::move(adapters);
    if (profile.relay) {
        // nlohmann takes a list of pairs that each begin with a string as an object, so this gives
        // members and not nested arrays.
        out["relay"] = ordered_json{{"server", profile.relay->server}, {"key", profile.relay->key}};
    } else {
        out["relay"] = nullptr;
    }
    ordered_json access = ordered_json::object();
    access["private_key"] = profile.access.private_key;
    // Both branches must have one type, hence the null wrapped as ordered_json.
    access["grant"] =
        profile.access.grant ? grant_json(*profile.access.grant) : ordered_json(nullptr);
    access["servers"] = profile.access.servers;
    out["access"] = std::move(access);
    // Null records that no mode was chosen, which stays distinct from a stored "Auto" when the
    // file is read again.
    out["mode"] = profile.mode ? ordered_json(mode_text(*profile.mode)) : ordered_json(nullptr);
    return out;
}

// ---- Reading ----

Result<uint64_t> read_u64(const json& value) {
    // Accepts only numbers held as unsigned integers: -1 and 1.0 are type errors, not converted.
    if (!value.is_number_unsigned()) {
        return fail(invalid_json_type(value, "u64"));
    }
    return value.get<uint64_t>();
}

Result<uint8_t> read_u8(const json& value) {
    const uint64_t number = QV_TRY(read_u64(value));
    // Checked before the cast, which would otherwise turn 256 into 0. 255 is the largest value
    // that passes.
    if (number > std::numeric_limits<uint8_t>::max()) {
        return failf("invalid value: integer `{}`, expected u8", number);
    }
    return static_cast<uint8_t>(number);
}

// One bad element fails the whole value. The length is not judged here, so a key or signature of
// the wrong size still loads and is left to the signature checks.
Result<Bytes> read_bytes(const json& value) {
    if (!value.is_array()) {
        return fail(invalid_json_type(value, "a sequence"));
    }
    Bytes out;
    out.reserve(value.size());
    for (const auto& element : value) {
        out.push_back(QV_TRY(read_u8(element)));
    }
    return out;
}

Result<std::vector<std::string>> read_strings(const json& value) {
    if (!value.is_array()) {
        return fail(invalid_json_type(value, "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        out.push_back(QV_TRY(read_json_string(element)));
    }
    return out;
}

// A required field read with `read`.
template <class Read>
auto read_required(const RecordFields& fields, size_t index, Read read)
    -> decltype(read(std::declval<const json&>())) {
    // A missing member ends here with the error from `fields`; `read` sees only a value that is
    // present.
    const json* value = QV_TRY(fields.required(index));
    return read(*value);
}

Result<Grant> read_grant(const json& value) {
    // The numbers below are positions in this list, 0 for "target" to 4 for "signature". Inserting
    // or moving a name shifts them, so both must change together.
    const auto fields = QV_TRY(RecordFields::open(
        value, "struct Grant", {"target", "viewer", "macs", "expires", "signature"}));
    Grant grant;
    grant.target = QV_TRY(read_required(fields, 0, read_bytes));
    grant.viewer = QV_TRY(read_required(fields, 1, read_bytes));
    grant.macs = QV_TRY(read_required(fields, 2, read_strings));
    grant.expires = QV_TRY(read_required(fields, 3, read_u64));
    grant.signature = QV_TRY(read_required(fields, 4, read_bytes));
    return grant;
}

Result<std::pair<quorvane::proto::Ipv4Addr, uint8_t>> read_ipv4_pair(const json& value) {
    if (!value.is_array()) {
        return fail(invalid_json_type(value, "a tuple of size 2"));
    }
    // Checked before value[0] and value[1] are read, as indexing past the end of a constant array
    // is undefined.
    if (value.size() != 2) {
        return failf("invalid length {}, expected a tuple of size 2", value.size());
    }
    const std::string text = QV_TRY(read_json_string(value[0]));
    std::error_code error;
    // The overload with an error code reports bad text as a value, where the plain one would throw
    // out of the parser.
    const auto address = asio::ip::make_address_v4(text, error);
    if (error) {
        return fail("invalid IPv4 address syntax");
    }
    return std::make_pair(address, QV_TRY(read_u8(value[1])));
}

Result<WakeAdapter> read_adapter(const json& value) {
    const auto fields = QV_TRY(RecordFields::open(value, "struct WakeAdapter",
                                                  {"name", "mac", "wired", "connected", "ipv4"}));
    WakeAdapter adapter;
    adapter.name = QV_TRY(fields.required_string(0));
    adapter.mac = QV_TRY(fields.required_string(1));
    adapter.wired = QV_TRY(fields.required_bool(2));
    adapter.connected = QV_TRY(fields.required_bool(3));
    // A missing member and a null mean the same here: the adapter has no address.
    if (const json* ipv4 = fields.optional(4); ipv4 != nullptr && !ipv4->is_null()) {
        adapter.ipv4 = QV_TRY(read_ipv4_pair(*ipv4));
    }
    return adapter;
}

Result<Relay> read_relay(const json& value) {
    const auto fields = QV_TRY(RecordFields::open(value, "struct Relay", {"server", "key"}));
    Relay relay;
    relay.server = QV_TRY(fields.required_string(0));
    relay.key = QV_TRY(fields.required_string(1));
    return relay;
}

Result<Access> read_access(const json& value) {
    const auto fields =
        QV_TRY(RecordFields::open(value, "struct Access", {"private_key", "grant", "servers"}));
    Access access;
    access.private_key = QV_TRY(fields.required_string(0));
    // The grant may be absent, and such a profile still loads; wake_through_helpers then asks the
    // user to connect once.
    if (const json* grant = fields.optional(1); grant != nullptr && !grant->is_null()) {
        access.grant = QV_TRY(read_grant(*grant));
    }
    access.servers = QV_TRY(read_required(fields, 2, read_strings));
    return access;
}

// The comparison is exact, so "auto" in small letters is an unknown variant and fails the file.
Result<WakeMode> read_mode(const json& value) {
    const std::string text = QV_TRY(read_json_string(value));
    if (text == "Auto") {
        return WakeMode::Auto;
    }
    if (text == "Local") {
        return WakeMode::Local;
    }
    if (text == "Relay") {
        return WakeMode::Relay;
    }
    // The unknown text comes from the file, so it passes through sanitize_peer_text before it goes
    // into the message.
    return failf("unknown variant `{}`, expected one of `Auto`, `Local`, `Relay`",
                 quorvane::sanitize_peer_text(text));
}

Result<Profile> read_profile(const json& value) {
    const auto fields = QV_TRY(RecordFields::open(
        value, "struct Profile",
        {"mac", "destination", "automatic", "adapters", "relay", "access", "mode"}));
    Profile profile;
    profile.mac = QV_TRY(fields.required_string(0));
    profile.destination = QV_TRY(fields.required_string(1));
    // If the member is missing, the default from Profile stays in force.
    if (const json* automatic = fields.optional(2)) {
        profile.automatic = QV_TRY(read_json_bool(*automatic));
    }
    // Missing means no adapters, but null is refused as a wrong type, unlike the null allowed for
    // "relay" and "mode".
    if (const json* adapters = fields.optional(3)) {
        if (!adapters->is_array()) {
            return fail(invalid_json_type(*adapters, "a sequence"));
        }
        for (const auto& adapter : *adapters) {
            profile.adapters.push_back(QV_TRY(read_adapter(adapter)));
        }
    }
    if (const json* relay = fields.optional(4); relay != nullptr && !relay->is_null()) {
        profile.relay = QV_TRY(read_relay(*relay));
    }
    if (const json* access = fields.optional(5)) {
        profile.access = QV_TRY(read_access(*access));
    }
    if (const json* mode = fields.optional(6); mode != nullptr && !mode->is_null()) {
        profile.mode = QV_TRY(read_mode(*mode));
    }
    return profile;
}

}  // namespace

// The map runs in key order and ordered_json keeps the order of insertion, so equal maps give
// equal texts.
std::string wake_file_text(const WakeProfiles& profiles) {
    ordered_json document = ordered_json::object();
    for (const auto& [key, profile] : profiles) {
        document[key] = profile_json(profile);
    }
    // Texts that are not valid UTF-8 cannot be written as they are; they get U+FFFD.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<WakeProfiles> parse_wake_file(std::string_view text) {
    const json document =
        QV_TRY(quorvane::parse_strict_json(text, quorvane::TopLevelDuplicates::LaterWins));
    if (!document.is_object()) {
        return fail(invalid_json_type(document, "a map"));
    }
    // nlohmann keeps object members ordered by the bytes of their names.
    WakeProfiles profiles;
    // Because of that order, the try_emplace below decides between keys that become equal by their
    // bytes, not by their place in the file.
    for (const auto& [key, value] : document.items()) {
        // Read before the key is settled, so a faulty profile fails the whole file even if its key
        // would lose to an earlier one.
        Profile profile = QV_TRY(read_profile(value));
        std::string normalised = key;
        // Splits at the first tab only: a key of "a", tab, "b", tab, "c" gives "a" and the rest
        // with its tab. A key without a tab is taken as it stands.
        if (const auto tab = key.find('\t'); tab != std::string::npos) {
            normalised = computer_key(std::string_view(key).substr(0, tab),
                                      std::string_view(key).substr(tab + 1));
        }
        // Leaves an entry that is already there untouched, where plain assignment would let the
        // last one win.
        profiles.try_emplace(std::move(normalised), std::move(profile));
    }
    return profiles;
}

}  // namespace quorvane::net::wol
