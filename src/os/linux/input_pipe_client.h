// The host side of the input broker's socket: a Unix SOCK_SEQPACKET socket, so that every
// message keeps its bounds as one write. Only a broker running as the expected user (root)
// is spoken to.
//
// The input itself goes through a queue that the broker hands over with its answer: a socket
// pair whose writing end only the host holds and whose reading end both hold. Taking a
// message off the queue is one step of the kernel, so each message is taken either by the
// broker or by the host, never by both and never by neither: a host that gives up a broker
// which stopped reading takes back exactly what the broker has not taken, whenever it stopped.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "os/linux/peer_process.h"

namespace quorvane::os {

// Where the broker listens; the folder is root-owned.
inline constexpr const char* kInputPipePath = "/run/quorvane/input.sock";
// The byte the broker's answer to the host it takes begins with; the two ends of the queue come
// with it, and after it the name of the display the broker injects into ($DISPLAY).
inline constexpr uint8_t kInputPipeTaken = 1;
// The longest display name an answer may carry.
inline constexpr size_t kBrokerDisplayLimit = 255;
// The byte a broker that serves another host answers with when it has passed on the request
// (a restart) that a host sent with its connection, as it turns that connection away.
inline constexpr uint8_t kInputPipeRequestPassed = 2;
// How long a host waits for that byte. The broker answers within one pass of its loop.
inline constexpr std::chrono::milliseconds kInputPipeTakenWait{1000};
// Every message on the queue begins with its sequence number (u64, little-endian), counted
// from 0 on each connection, so that the host can tell which of its messages is the oldest
// one left.
inline constexpr size_t kInputQueueSequenceSize = 8;

// The broker's answer as it travels: its first byte and the display's name, with room for the
// queue's two ends.
struct QueueHandOver {
    explicit QueueHandOver(uint8_t byte = 0, std::string_view display = {});
    QueueHandOver(const QueueHandOver&) = delete;
    QueueHandOver& operator=(const QueueHandOver&) = delete;

    uint8_t bytes[1 + kBrokerDisplayLimit] = {};
    iovec data{};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
};

// What became of a request for the whole machine that a host asked any broker to pass on.
enum class RequestOutcome {
    Passed,
    // A broker turned the connection away without taking the request: it serves another host
    // and takes no requests from a waiting one.
    Busy,
};

enum class QueueWrite {
    Sent,
    // The queue is full: the broker has stopped reading, or has not caught up with a burst yet.
    Full,
    Broken,
};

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

    // Asks whichever broker listens to pass `message` (one input pipe message, a restart) on,
    // waiting at most kInputPipeTakenWait for its answer. The message goes with the
    // connection, so that a broker serving another host takes it as it turns this connection
    // away; a broker that takes this host gets it on the queue. An error when no broker is
    // there or none answers in time.
    static Result<RequestOutcome> pass_request(const std::string& path, uid_t server_uid,
                                               std::span<const uint8_t> message);

    // Puts one message on the queue without waiting, numbered with next_sequence().
    QueueWrite send_message(std::span<const uint8_t> message);
    // The same, true only when it was sent.
    bool write_message(std::span<const uint8_t> message) {
        return send_message(message) == QueueWrite::Sent;
    }
    // Waits up to `wait` for room on a full queue; true when there may be room (the next send
    // tells).
    bool wait_for_room(std::chrono::microseconds wait) const;
    // The number the next message sent gets.
    uint64_t next_sequence() const { return next_sequence_; }
    // The number of the oldest message the broker has not taken yet; none when it has taken
    // every message sent.
    std::optional<uint64_t> oldest_untaken() const;
    // Takes off the queue every message the broker has not taken, so that it never will;
    // gives their numbers, oldest first.
    std::vector<uint64_t> take_back();
    // Whether the broker has hung up (it ended, or the service ended it).
    bool broker_gone() const;
    // The display the broker named in its answer, once taken; empty when it named none, or
    // something that is no name.
    const std::string& broker_display() const { return broker_display_; }
    // The broker's process as the kernel sees it (it runs, sleeps, is stopped, ended);
    // Unknown when the kernel names no process for it.
    ProcessState broker_state() const;

  private:
    // Waits until the broker's answer (or its hang-up) may be read, at most until `deadline`:
    // an error once it has passed.
    Status wait_for_answer(std::chrono::steady_clock::time_point deadline) const;
    InputPipeClient(UniqueFd fd, std::optional<PeerProcess> process)
        : fd_(std::move(fd)), process_(std::move(process)) {}
    UniqueFd fd_;
    std::optional<PeerProcess> process_;
    // A plain string, not an optional one: GCC 12 with the sanitizers takes a moved-from
    // optional string for one read uninitialised.
    std::string broker_display_;
    UniqueFd queue_write_;
    UniqueFd queue_read_;
    bool taken_ = false;
    uint64_t next_sequence_ = 0;
};

// The sequence number a queued message begins with; none when it is too short to have one.
std::optional<uint64_t> queued_sequence(std::span<const uint8_t> message);
// The display's name in what follows the first byte of the broker's answer: at most
// kBrokerDisplayLimit printable ASCII characters; none for anything else (empty included).
std::optional<std::string> answer_display(std::span<const uint8_t> after_first_byte);

}  // namespace quorvane::os
