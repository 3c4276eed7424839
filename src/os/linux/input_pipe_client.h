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

    // The same without waiting: a connection to the right broker that is not taken yet
    // (`taken` tells when it is). Nothing may be sent on it before.
    static Result<InputPipeClient> begin(const std::string& path, uid_t server_uid);
    // Looks, without waiting, whether the broker has taken this host: true once it has, false
    // while it has not answered yet, an error when it hung up (it serves another host) or
    // answered something else.
    Result<bool> taken();

    // Sends one message without waiting; true only when all of it went out. A broker that
    // stopped reading (its queue full) gets false like a broken one.
    bool write_message(std::span<const uint8_t> message);
    // What the broker has not read yet of what was sent, in the kernel's accounting (not the
    // messages' bytes): 0 once it has read everything; it shrinks as the broker reads.
    size_t unread() const;

  private:
    explicit InputPipeClient(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    bool taken_ = false;
};

}  // namespace quorvane::os
