#include "proto/socket_addr.h"

#include <fmt/core.h>

namespace quorvane_proto {

std::string socket_addr_text(const SocketAddr& addr) {
    if (addr.address().is_v6()) {
        return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
    }
    return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

}  // namespace quorvane_proto
