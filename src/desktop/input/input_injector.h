// One process's injector of viewer input: through the input broker's socket when a broker
// answers that serves the display the input is meant for (it reaches the greeter and the lock
// screen), otherwise into this host's display directly, and never into another display than the
// one the viewer sees. It remembers the keys and buttons it holds down so that they can all be
// let go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "desktop/counted_log.h"
#include "os/display_name.h"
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
// A broker that has taken nothing of the input sent to it for this long is looked at (a healthy
// one reads at once, at worst after a capture of the screen): one that ended or is stopped, or
// whose process cannot be seen, is given up, and what it has not taken is the host's. Watched
// by the injector's own thread, so that the last event before a pause does not wait for the
// next one.
inline constexpr std::chrono::milliseconds kBrokerStallLimit{30};
// A broker whose process is alive (it runs, waits for the processor, or waits for its X server,
// which on a loaded machine may get no processor for longer than the stall limit) is looked at
// again each stall limit, and given up once it has taken nothing for this long.
inline constexpr std::chrono::milliseconds kBrokerStarvedLimit{1000};
// Until a broker has taken its first message on a connection it may still be setting up (it has
// just answered, so it ran a moment ago): a slow machine must not make the host give up a
// healthy broker before it ever read.
inline constexpr std::chrono::milliseconds kBrokerFirstTakeLimit{1000};
// A connection the broker has not answered yet is looked at by the injector's own thread again
// after as long as it has waited so far (a broker answers within a millisecond or two when it
// runs), and at least this often: a broker that takes this host when it is not needed is left
// within this time, and one that never answers costs some 25 looks a second.
inline constexpr std::chrono::milliseconds kPendingLook{50};
// How often a host whose queue to the broker is full looks again for room (the broker takes
// a message in microseconds).
inline constexpr std::chrono::microseconds kQueueRoomLook{200};
// While the broker holds a key or button down for this host, the watch looks this often
// whether it is still there: one that ended cannot let go of it, so the host does.
inline constexpr std::chrono::milliseconds kBrokerEndLook{20};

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

// Whose picture the viewer points at, and so which display its input is meant for.
enum class InputScreen {
    // This host's own display: a broker carries it out only when it serves this display.
    OwnDisplay,
    // The broker's picture of its greeter or lock screen: that broker's display, which only a
    // broker reaches (and this host only when that display is its own).
    BrokerScreen,
};

struct InputInjectorOptions {
    // Whether the broker's socket is tried at all (off in the broker's own injector).
    bool use_pipe = true;
    std::string pipe_path = (os::machine_runtime_folder() / "input.sock").string();
    // The user the broker must run as.
    uid_t pipe_server_uid = 0;
    // Opens direct injection into the display; by default XTest on $DISPLAY.
    std::function<Result<std::unique_ptr<os::LocalInput>>()> open_local;
    // The monotonic clock; by default the system's. The watch over the broker waits in real
    // time and judges by this clock.
    const MonotonicClock* clock = nullptr;
    // Asks the owner to install the input service (rate-limited by the callee).
    std::function<void()> request_input_permission;
    // The display this host injects into by itself: what it takes back from a broker of
    // another display is not carried out here.
    std::string local_display = os::own_display_name();
};

// What became of a request for the whole machine (a restart) sent to any broker.
enum class BrokerRequest {
    Passed,
    // A broker serves another host and did not take the request.
    Busy,
    // No broker is there, or none answered.
    NoBroker,
};

struct HeldKey {
    uint16_t scancode = 0;
    bool extended = false;
    auto operator<=>(const HeldKey&) const = default;
};

// Safe to use from several threads: its own thread takes back what a stopped broker holds.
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
    // Whose picture the viewer sees and the following input is aimed at (this host's display
    // until told). Seeing a broker's screen asks for a broker at once; seeing this host's
    // display again leaves a broker of another display at once.
    void set_screen(InputScreen screen);

    // True when a broker connection is open afterwards; tries at most once per 2 s. Never
    // waits (the caller holds the host's input): a new connection counts only once the broker
    // has taken it, which the injector's own thread looks for (kPendingLook) whether or
    // not anyone asks again; one the broker does not take within kInputPipeTakenWait is given
    // up. A broker that names another display while the viewer sees this host's is left as
    // soon as it has taken this host, and none is asked again until the viewer sees a broker's
    // screen: the broker serves one host at a time, and the host of its own display may need
    // it.
    bool connect_input_pipe();
    // The same, trying at once however recently the last try failed (unless one waits for
    // the broker's answer): for a new session that waits for a broker which is still starting.
    bool connect_input_pipe_now();
    bool pipe_connected() const;
    // Whether the last broker named another display and was left while the viewer sees this
    // host's display: no broker is asked until the viewer sees a broker's screen.
    bool other_display_broker_left() const;
    // Sends one message to a broker of any display: through the open connection, or else
    // through one of its own (waiting up to kInputPipeTakenWait for the broker's answer),
    // closed again at once, which a broker serving another host takes as it turns the
    // connection away. For requests that concern the whole machine (a restart).
    BrokerRequest send_to_any_broker(const quorvane::proto::InputPipeMessage& message);
    // Whether the open connection's broker reaches the screen input is aimed at: its display is
    // this host's, or the viewer sees that broker's own screen.
    bool broker_reaches_screen() const;
    // Writes one message on the open connection; a failed write gives the connection up,
    // and what the broker had not taken is injected here.
    bool write_pipe_message(const quorvane::proto::InputPipeMessage& message);

    void inject_input(const InputEvent& event);
    // Key-up for every held key, then button-up for every held button.
    void release_all_input();

    std::set<HeldKey> held_keys() const;
    // The held buttons by their kinds' tags.
    std::set<size_t> held_buttons() const;
    // Events meant for a display only a broker reaches that no broker carried out (taken back
    // from it, or given while none served this host), dropped so far.
    uint64_t dropped_for_other_display() const;

  private:
    // A message on the broker's queue that the broker is not known to have taken.
    struct Untaken {
        uint64_t sequence = 0;
        // The input it carries; none for the other messages.
        std::optional<InputEvent> event;
    };
    using Lock = std::unique_lock<std::mutex>;

    MonotonicInstant now() const;
    bool connect_locked(bool at_once);
    // Looks whether the broker has answered the connection begun: true when it took this host
    // and reaches the screen the viewer sees (the connection is open); a broker of another
    // display is left at once, one that refused or did not answer in time is given up.
    bool settle_pending();
    bool broker_reaches_locked() const;
    // Whether this host's own injection reaches the screen input is aimed at: its own display,
    // or a broker's screen when that broker (or the last one, while none serves) named it.
    bool local_reaches_locked() const;
    // A broker of another display while the viewer sees this host's: it is left to serve
    // whoever it is there for (what is queued on it was meant for its display and is its own),
    // and not asked again until the viewer sees a broker's screen.
    void hand_back_broker();
    void drop_for_other_display(uint64_t events);
    bool begin_connection(MonotonicInstant instant);
    void inject_locked(const InputEvent& event);
    void track_held(const InputEvent& event);
    // True when the broker has the event; otherwise the connection is given up and the
    // caller injects the event here.
    bool inject_through_pipe(const InputEvent& event);
    // Puts one message on the queue, waiting for room on a full one while the watch keeps the
    // broker (broker_stalled); gives the connection up when it does not, and at the latest
    // once the broker has taken nothing for kBrokerStarvedLimit of real time.
    bool send_locked(const quorvane::proto::InputPipeMessage& message,
                     std::optional<InputEvent> event);
    // Forgets what the broker has taken since the last look, and gives up a broker that is
    // gone, or that has taken nothing for its stall limit and is not starved (broker_stalled).
    void watch_broker();
    std::chrono::milliseconds stall_limit() const {
        return broker_took_ ? kBrokerStallLimit : kBrokerFirstTakeLimit;
    }
    // The oldest untaken message is now `head`, since `at`: it is judged afresh.
    void note_head(std::optional<uint64_t> head, MonotonicInstant at);
    // Whether a broker whose oldest untaken message has waited `still` is to be given up: at
    // its stall limit when it ended, is stopped or cannot be looked at; at kBrokerStarvedLimit
    // while it is alive.
    bool broker_stalled(std::chrono::nanoseconds still);
    // Gives the connection up and injects here, once and in order, exactly the messages it
    // took back off the queue (a broker still reading may take others meanwhile: those are its
    // own). A broker that ended (`ended`) lets go of nothing more: what it held down is
    // let go here, in the display where this host injects, which is where a broker of this
    // host's own session pressed it. A broker of another display: what it took back is
    // dropped and counted (that display is only the broker's to reach), and what it held is
    // let go by the next broker there.
    void take_back_from_broker(std::string_view why, bool ended);
    // Notes what the broker has carried out: `sent`, now taken off the queue by it.
    void note_taken(const Untaken& sent);
    void close_pipe();
    // True when the display took the event.
    bool inject_locally(const InputEvent& event);
    void warn_refused();
    void watch_loop();

    InputInjectorOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable watch_wake_;
    bool stopping_ = false;
    std::optional<os::InputPipeClient> pipe_;
    // A connection the broker has not taken yet, and until when it may.
    std::optional<os::InputPipeClient> pending_;
    MonotonicInstant pending_until_;
    // When it was begun, in real time: the watch's pace.
    std::chrono::steady_clock::time_point pending_begun_;
    MonotonicInstant next_pipe_attempt_;
    // What was sent and is not known taken, oldest first; the oldest of them as last seen
    // at the head of the queue, and since when.
    std::deque<Untaken> untaken_;
    std::optional<uint64_t> head_seen_;
    MonotonicInstant head_since_;
    // Whether the broker has taken anything on this connection yet.
    bool broker_took_ = false;
    // Whether the broker named this host's own display: the connected one's, else the last
    // one's that took this host; none before any did.
    std::optional<bool> broker_display_ours_;
    InputScreen screen_ = InputScreen::OwnDisplay;
    // A broker of another display was left while the viewer saw this host's display.
    bool other_broker_left_ = false;
    // How long the head may wait before the broker is looked at again.
    std::chrono::nanoseconds judge_after_{};
    uint64_t dropped_ = 0;
    CountedLog dropped_log_{kInputLogTarget, "отброшен ввод для дисплея посредника, событий"};
    // The keys and buttons whose last event the broker took was a press.
    std::set<HeldKey> broker_keys_;
    std::set<size_t> broker_buttons_;
    std::shared_ptr<TargetCell> target_ = std::make_shared<TargetCell>();
    std::set<HeldKey> held_keys_;
    std::set<size_t> held_buttons_;
    std::optional<TargetRect> target_sent_;
    std::unique_ptr<os::LocalInput> local_;
    // Last: started once everything above is built, stopped first.
    std::thread watcher_;
};

// A mouse button kind from its tag (0 Left to 4 X2); a tag beyond X2 gives X2.
MouseButtonKind button_kind_from_tag(size_t tag);

}  // namespace quorvane::input
