// The host side of the input broker's socket: a Unix SOCK_SEQPACKET socket, so that every
// message keeps its bounds as one write. Only a broker running as the expected user (root)
// is spoken to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

// Where the broker listens; the folder is root-owned.
inline constexpr const char* kInputPipePath = "/run/quorvane/input.sock";
// The one byte the broker sends to the host it takes; nothing else flows that way.
inline constexpr uint8_t kInputPipeTaken = 1;
// How long a host waits for that byte. The broker answers within one pass of its loop.
inline constexpr std::chrono::milliseconds kInputPipeTakenWait{1000};

class InputPipeClient {
  public:
    // Connects and waits (at most kInputPipeTakenWait) until the broker has taken this host:
    // only then is it connected. A broker that is not there, that serves another host (it
    // hangs up at once), that does not answer in time, or whose process does not run as
    // `server_uid` is an error, and nothing sent on the socket is ever carried out.
    static Result<InputPipeClient> connect(const std::string& path, uid_t server_uid);

    // Sends one message without waiting; true only when all of it went out. A broker that
    // stopped reading (its queue full) gets false like a broken one.
    bool write_message(std::span<const uint8_t> message);

  private:
    explicit InputPipeClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace quorvane::os
