// The input broker's end of its socket: a Unix SOCK_SEQPACKET listener in the root-owned
// runtime folder that serves one host process at a time and speaks only to root and to the
// user of the active seat session (SO_PEERCRED). Messages keep their bounds; one longer
// than 1 MiB ends the connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace quorvane::os {

inline constexpr char kInputPipeName[] = "input.sock";
inline constexpr size_t kInputPipeMessageLimit = 1048576;

// A host the broker took: its connection, kept as long as the host is served, and the reading
// end of the queue its input comes through.
struct ServedHost {
    UniqueFd connection;
    UniqueFd queue;
};

// Tells the host on `connection` that it is taken and hands it a new queue, naming `display`
// (the one this broker injects into); gives the queue's reading end to keep.
Result<UniqueFd> take_host(int connection, std::string_view display);

// Opens the runtime folder, creating it (root, 0755) when missing. A folder that is a link,
// belongs to another user or may be written by others is refused: someone squats on it.
Result<UniqueFd> open_runtime_folder(const std::filesystem::path& folder);

class InputPipeServer {
  public:
    // Binds `folder`/input.sock (a stale socket there is replaced) and listens. The socket
    // itself may be opened by anyone; who may talk is decided at accept. Every host taken is
    // told `display`, the display this broker injects into.
    static Result<InputPipeServer> listen(const std::filesystem::path& folder, int folder_fd,
                                          uid_t session_user, std::string display);

    // The user besides root that may connect (the active seat session's).
    void set_session_user(uid_t uid) { session_user_ = uid; }

    // Waits up to `wait` for a connection and takes it when its peer is allowed: the peer is
    // told so (kInputPipeTaken, with the two ends of a new queue) and only then counts as
    // connected. A refused peer is closed at once and counted; it gives nothing, like no
    // connection.
    Result<std::optional<ServedHost>> accept(std::chrono::milliseconds wait);
    // While a host is served: hangs up at once on every connection that waits, so that a
    // second host fails to connect and injects by itself. Gives how many there were; the
    // strangers among them are counted as refused. A request for the whole machine that an
    // allowed host sent with its connection (a restart) is handed to `request` first, and the
    // host is told (kInputPipeRequestPassed) when it returns true.
    int refuse_waiting(const std::function<bool(std::span<const uint8_t>)>& request = {});
    // Peers of another user refused so far.
    int refused() const { return refused_; }

  private:
    // Whether the peer of a connection may be served.
    bool allowed(int connection) const;

    InputPipeServer(UniqueFd fd, uid_t session_user, std::string display)
        : fd_(std::move(fd)), session_user_(session_user), display_(std::move(display)) {}
    UniqueFd fd_;
    uid_t session_user_;
    std::string display_;
    int refused_ = 0;
};

// One read from a served host's queue. `Gone` when the host closed and nothing of it is left, a
// read failed or the message was longer than the limit; `Idle` when nothing came within
// `wait`. `bytes`: the message after its sequence number (empty when it had none, which reads
// as malformed).
struct PipeRead {
    enum class State { Message, Idle, Gone };
    State state = State::Idle;
    std::vector<uint8_t> bytes;
};
PipeRead read_pipe_message(int queue, std::chrono::milliseconds wait);

}  // namespace quorvane::os
