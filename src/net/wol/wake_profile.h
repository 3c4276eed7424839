// What a viewer PC remembers about waking one computer it has connected to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "proto/session_records.h"
#include "proto/wake_records.h"

namespace quorvane::net::wol {

// A relay that sends magic packets into the computer's network on this PC's behalf.
struct Relay {
    std::string server;  // address and port of the relay
    std::string key;     // 64 hexadecimal digits
    bool operator==(const Relay&) const = default;
};

// The viewer's wake key for one computer and what the host granted to it.
struct Access {
    // Lower-case hexadecimal of the PKCS#8 document of an Ed25519 key pair; empty until the
    // first connection that offers wake access.
    std::string private_key;
    std::optional<quorvane::proto::Grant> grant;
    // The ID servers through which the host is reached.
    std::vector<std::string> servers;
    bool operator==(const Access&) const = default;
};

enum class WakeMode { Auto, Local, Relay };

struct Profile {
    std::string mac;
    std::string destination = "255.255.255.255:9";
    // True while `mac` and `destination` follow the host's best adapter.
    bool automatic = false;
    std::vector<quorvane::proto::WakeAdapter> adapters;
    std::optional<Relay> relay;
    Access access;
    std::optional<WakeMode> mode;
    bool operator==(const Profile&) const = default;
};

// The mode a profile wakes in: its own, else Relay when a relay is set, else Auto.
WakeMode effective_mode(const Profile& profile);

// Takes MAC and destination from `adapter`: the directed broadcast of its IPv4 network on
// port 9 when it has one, else "255.255.255.255:9". Nothing else changes.
void aim_profile_at_adapter(Profile& profile, const quorvane::proto::WakeAdapter& adapter);

}  // namespace quorvane::net::wol
