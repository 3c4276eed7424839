// The owner's access policy and what the owner sees of connected viewers, with their JSON
// forms: written compactly with keys in declaration order; read strictly from an object or
// an array of the fields (common/strict_json.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace quorvane::net {

// The owner's policy, kept in "viewer-policy.json".
struct Policy {
    // Show the number of connected viewers on top of all windows.
    bool enabled = false;
    // Device identities (64 lower-case hexadecimal digits of a viewer's Ed25519 public key)
    // that may not connect; ascending byte order, no duplicates.
    std::set<std::string> blocked;

    bool operator==(const Policy&) const = default;
};

// What one viewer may do.
struct Permissions {
    bool control = true;     // its input is injected
    bool audio = true;       // it may listen to the PC's sound
    bool microphone = true;  // it may send its microphone

    bool operator==(const Permissions&) const = default;
};

// One connected viewer as the owner sees it.
struct Viewer {
    std::string session;
    std::optional<std::string> device;
    std::string name;
    Permissions permissions;

    bool operator==(const Viewer&) const = default;
};

// The policy and the connected viewers, in ascending order of session key.
struct Snapshot {
    Policy policy;
    std::vector<Viewer> viewers;

    bool operator==(const Snapshot&) const = default;
};

// An owner's command about viewers.
struct Action {
    struct Enable {
        bool value = false;
    };
    struct Permissions {
        std::string session;
        quorvane::net::Permissions permissions;
    };
    struct Kick {
        std::string session;
    };
    struct Block {
        std::string session;
    };
    struct Unblock {
        std::string device;
    };
    std::variant<Enable, Permissions, Kick, Block, Unblock> command;
};

// JSON values, keys in declaration order, for embedding in larger documents.
nlohmann::ordered_json to_json_value(const Policy& policy);
nlohmann::ordered_json to_json_value(const Permissions& permissions);
nlohmann::ordered_json to_json_value(const Viewer& viewer);
nlohmann::ordered_json to_json_value(const Snapshot& snapshot);

// The compact text: no blanks, no line breaks; the default policy is
// {"enabled":false,"blocked":[]}.
template <class Record>
std::string to_json_text(const Record& record) {
    return to_json_value(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Readers of a value parsed by parse_strict_json.
quorvane::Result<Policy> read_policy(const nlohmann::json& value);
quorvane::Result<Permissions> read_permissions(const nlohmann::json& value);
quorvane::Result<Viewer> read_viewer(const nlohmann::json& value);
quorvane::Result<Snapshot> read_snapshot(const nlohmann::json& value);

// One record as a whole document (only white space may follow it).
quorvane::Result<Policy> parse_policy(std::string_view text);
quorvane::Result<Snapshot> parse_snapshot(std::string_view text);

}  // namespace quorvane::net
