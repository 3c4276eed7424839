// The host side of the input broker's socket: a Unix SOCK_SEQPACKET socket, so that every
// message keeps its bounds as one write. Only a broker running as the expected user (root)
// is spoken to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

// Where the broker listens; the folder is root-owned.
inline constexpr const char* kInputPipePath = "/run/quorvane/input.sock";

class InputPipeClient {
  public:
    // Connects without waiting: a broker that is not there or not accepting is an error at
    // once, and so is one whose process does not run as `server_uid`.
    static Result<InputPipeClient> connect(const std::string& path, uid_t server_uid);

    // Sends one message without waiting; true only when all of it went out. A broker that
    // stopped reading (its queue full) gets false like a broken one.
    bool write_message(std::span<const uint8_t> message);

  private:
    explicit InputPipeClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace quorvane::os
