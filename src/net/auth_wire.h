// The few session messages the password exchange sends and reads, in the
// compact encoding. Kept apart so the exchange does not depend on their
// representation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace quorvane_net::auth_wire {

struct Hello2 {
    uint32_t version = 0;
    std::vector<uint8_t> spake_once;
    std::vector<uint8_t> spake_permanent;
};
struct Confirm2 {
    std::vector<uint8_t> mac_once;
    std::vector<uint8_t> mac_permanent;
};
struct Confirm {
    std::vector<uint8_t> mac;
};
struct AuthFailed {
    std::string reason;
};
struct SessionInfo {
    std::string host_name;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t codec = 0;
    std::string encoder_name;
    uint32_t features = 0;
};
// Any other message, by its debug text.
struct Other {
    std::string debug;
};

using HostMessage = std::variant<Hello2, Confirm, AuthFailed, SessionInfo, Other>;
using ViewerMessage = std::variant<Hello2, Confirm2, Other>;

std::vector<uint8_t> encode_host(const HostMessage& message);
std::vector<uint8_t> encode_viewer(const ViewerMessage& message);
quorvane::Result<HostMessage> decode_host(std::span<const uint8_t> bytes);

struct DecodedViewerMessage {
    ViewerMessage message;
    size_t consumed = 0;  // bytes the message took; the rest follows it
};
quorvane::Result<DecodedViewerMessage> decode_viewer(std::span<const uint8_t> bytes);

std::string debug_text(const HostMessage& message);
std::string debug_text(const ViewerMessage& message);

}  // namespace quorvane_net::auth_wire
