// Stand-in for the protocol records the sound link carries, until the protocol library
// provides them under the same names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane_proto {

using Bytes = std::vector<uint8_t>;

struct AudioPacket {
    uint64_t seq = 0;
    Bytes data;
    bool operator==(const AudioPacket&) const = default;
};

namespace host_message {
struct AudioStatus {
    bool listen = false;
    bool microphone = false;
    std::string message;
    bool operator==(const AudioStatus&) const = default;
};
}  // namespace host_message

namespace viewer_message {
struct AudioControl {
    bool listen = false;
    bool microphone = false;
    bool operator==(const AudioControl&) const = default;
};
}  // namespace viewer_message

}  // namespace quorvane_proto
