// One process's injector of viewer input: through the input broker's socket when a broker
// answers (it reaches the greeter and the lock screen), otherwise into the display directly.
// It remembers the keys and buttons it holds down so that they can all be let go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "os/input_local.h"
#include "os/input_target.h"
#include "os/linux/input_pipe_client.h"
#include "os/linux/known_folders.h"
#include "proto/input_pipe.h"
#include "proto/session_records.h"

namespace quorvane::input {

using os::TargetRect;
using quorvane::proto::InputEvent;
using quorvane::proto::MouseButtonKind;

inline constexpr const char* kInputLogTarget = "quorvane::win::input";
// How long after a failed attempt or a broken connection the broker is not tried again.
inline constexpr std::chrono::seconds kPipeRetryDelay{2};
// A broker that has read nothing of the input sent to it for this long has stopped (a healthy
// one reads at once, at worst after a capture of the screen): what it holds back is injected
// into the display instead, and the connection given up.
inline constexpr std::chrono::milliseconds kBrokerStallLimit{30};

// The target monitor rectangle, shared with whoever moves the target (the broker, for one)
// and read for every injection.
class TargetCell {
  public:
    void store(const TargetRect& rect) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
    }
    TargetRect load() const {
        std::lock_guard lock(mutex_);
        return rect_;
    }

  private:
    mutable std::mutex mutex_;
    TargetRect rect_;
};

struct InputInjectorOptions {
    // Whether the broker's socket is tried at all (off in the broker's own injector).
    bool use_pipe = true;
    std::string pipe_path = (os::machine_runtime_folder() / "input.sock").string();
    // The user the broker must run as.
    uid_t pipe_server_uid = 0;
    // Opens direct injection into the display; by default XTest on $DISPLAY.
    std::function<Result<std::unique_ptr<os::LocalInput>>()> open_local;
    // The monotonic clock; by default the system's.
    const MonotonicClock* clock = nullptr;
    // Asks the owner to install the input service (rate-limited by the callee).
    std::function<void()> request_input_permission;
};

struct HeldKey {
    uint16_t scancode = 0;
    bool extended = false;
    auto operator<=>(const HeldKey&) const = default;
};

class InputInjector {
  public:
    explicit InputInjector(InputInjectorOptions options);
    // Lets go of every held key and button and closes the broker connection.
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    bool use_pipe() const { return options_.use_pipe; }
    const std::shared_ptr<TargetCell>& target() const { return target_; }
    void set_target(const TargetRect& rect) { target_->store(rect); }

    // True when a broker connection is open afterwards; tries at most once per 2 s. Never
    // waits (the caller holds the host's input): a new connection counts only once the broker
    // has taken it, which a later call sees; one the broker does not take within
    // kInputPipeTakenWait is given up.
    bool connect_input_pipe();
    // The same, trying at once however recently the last try failed (unless one waits for
    // the broker's answer): for a new session that waits for a broker which is still starting.
    bool connect_input_pipe_now();
    bool pipe_connected() const { return pipe_.has_value(); }
    // Writes one message on the open connection; a failed write closes it.
    bool write_pipe_message(const quorvane::proto::InputPipeMessage& message);

    void inject_input(const InputEvent& event);
    // Key-up for every held key, then button-up for every held button.
    void release_all_input();

    const std::set<HeldKey>& held_keys() const { return held_keys_; }
    // The held buttons by their kinds' tags.
    const std::set<size_t>& held_buttons() const { return held_buttons_; }

  private:
    MonotonicInstant now() const;
    void track_held(const InputEvent& event);
    bool inject_through_pipe(const InputEvent& event);
    // Whether the broker has read nothing for kBrokerStallLimit of what waits for it.
    bool broker_stalled();
    // Gives up a stalled broker and injects here what it did not read.
    void take_back_from_broker();
    void close_pipe();
    // True when the display took the event.
    bool inject_locally(const InputEvent& event);
    void warn_refused();

    InputInjectorOptions options_;
    std::optional<os::InputPipeClient> pipe_;
    // A connection the broker has not taken yet, and until when it may.
    std::optional<os::InputPipeClient> pending_;
    MonotonicInstant pending_until_;
    MonotonicInstant next_pipe_attempt_;
    // The events sent since the broker was last seen reading, since when, and how much of its
    // queue was unread right after the last write.
    std::vector<InputEvent> unread_events_;
    std::optional<MonotonicInstant> unread_since_;
    size_t unread_after_write_ = 0;
    std::shared_ptr<TargetCell> target_ = std::make_shared<TargetCell>();
    std::set<HeldKey> held_keys_;
    std::set<size_t> held_buttons_;
    std::optional<TargetRect> target_sent_;
    std::unique_ptr<os::LocalInput> local_;
};

// A mouse button kind from its tag (0 Left to 4 X2); a tag beyond X2 gives X2.
MouseButtonKind button_kind_from_tag(size_t tag);

}  // namespace quorvane::input
