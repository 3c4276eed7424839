// A host's input shared by all its viewers: each viewer's pointer position and the keys,
// buttons and characters each one holds, so that one viewer's click lands where that viewer's
// pointer is and one viewer's release does not lift what another still holds. Not locked
// itself: the host state keeps it behind a mutex of its own. It never waits: what it hands to
// the injector is carried out on the carrier's thread, and an answer the injector gives comes
// through a future that only a caller which may block waits on.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <variant>

#include "desktop/input/input_carrier.h"
#include "os/systemd/logind_sessions.h"

namespace quorvane::input {

// The session number of a viewer's connection.
using ViewerKey = uint64_t;

struct HeldButton {
    size_t tag = 0;  // the MouseButtonKind's
    auto operator<=>(const HeldButton&) const = default;
};

struct HeldUnicode {
    uint16_t unit = 0;
    auto operator<=>(const HeldUnicode&) const = default;
};

// One key, button or character a viewer holds; ordered keys first, then buttons, then
// characters.
using HeldInput = std::variant<HeldKey, HeldButton, HeldUnicode>;

// A viewer's last pointer position and where it was aimed.
struct ViewerPointer {
    InputAim target;
    uint16_t x = 0;
    uint16_t y = 0;
};

struct HostInputOptions {
    // How the injector is built when the first session or event needs one.
    InputInjectorOptions injector;
    // The viewer's Ctrl+Alt+Del where no broker takes it: locks the session this process runs
    // in when its display is the one the host captures, and waits for the lock to be carried
    // out (by default through logind, which lets a user lock their own session), or until its
    // stop is asked. Blocks.
    std::function<Result<os::OwnSessionLock>(std::stop_token)> lock_own_session;
    // Whether the system host's settings load (a restart is only passed on then).
    std::function<bool()> system_host_settings_load;
};

// What became of a viewer's Ctrl+Alt+Del.
enum class SecureAttentionResult {
    Sent,          // the input service's broker took it (its lock screen or greeter follows)
    Locked,        // no broker: this session was locked through the session manager
    OtherDisplay,  // no broker, and this session's display is not the host's: nothing locked
    Unconfirmed,   // no broker: a lock was asked, but nothing locked the screen
    NeedsService,  // neither: only the input service could have done it
};

// What became of a viewer's restart request.
enum class RestartResult {
    Requested,     // a broker passed it on to the service
    NoSystemHost,  // the system host is not set up: nothing restarts without it
    ServiceBusy,   // the service's broker serves another host and did not take it
    NoService,     // no broker answered
};

// What locks the session this process runs in (a HostInputOptions::lock_own_session).
using SessionLock = std::function<Result<os::OwnSessionLock>(std::stop_token)>;

// Where no broker took Ctrl+Alt+Del: locks the host's session through `lock`. Blocks for up to
// the lock's confirmation wait, or until `stop` is asked: called off any loop, without the
// host's input held.
SecureAttentionResult lock_session_instead(const SessionLock& lock, std::stop_token stop = {});

class HostInput {
  public:
    explicit HostInput(HostInputOptions options = {});

    // Makes the injector when there is none (the next event goes to it).
    void set_input_target(const InputAim& aim);
    // Whether the injector tries the input service's broker at all.
    bool use_pipe() const { return options_.injector.use_pipe; }
    // The viewer now sees this screen (its picture changed between the host's display and a
    // broker's): a broker is asked for or left at once rather than at the next input.
    void set_input_screen(InputScreen screen);
    // The injector's broker connection, trying at once: true when there is nothing more to
    // wait for, one is open or the broker was left as one of another display.
    std::shared_future<bool> connect_input_pipe_now();
    // Ctrl+Alt+Del to the broker of the screen the viewer sees: true when it took it.
    std::shared_future<bool> send_secure_attention(const InputAim& aim);
    // Where no broker took it, what locks the session this process runs in: for
    // lock_session_instead, which is not run with the host's input held.
    const SessionLock& session_lock() const { return options_.lock_own_session; }
    // Both, waiting for the first: for a caller that may block.
    SecureAttentionResult request_secure_attention(const InputAim& aim);
    std::shared_future<RestartResult> request_restart(const InputAim& aim);

    // Input a viewer addressed to a monitor, with pointer memory.
    void route_viewer_input(ViewerKey viewer, const InputAim& aim, const InputEvent& event);
    // Plain input, without pointer memory.
    void track_viewer_input(ViewerKey viewer, const InputAim& aim, const InputEvent& event);
    // Lets go of what the viewer holds that no other viewer holds; with `last`, also drops
    // the injector so that the next session starts with a fresh one.
    void release_viewer_input(ViewerKey viewer, bool last);

    // Waits until everything handed to the injector so far is carried out.
    void wait_carried() { carrier_.wait_carried(); }
    InputInjector* injector() { return carrier_.injector(); }
    const std::map<ViewerKey, std::set<HeldInput>>& held() const { return held_; }

  private:
    bool inject(const InputAim& aim, const InputEvent& event, bool must = false);
    bool held_by_anyone(const HeldInput& input) const;

    HostInputOptions options_;
    std::map<ViewerKey, std::set<HeldInput>> held_;
    std::map<ViewerKey, ViewerPointer> pointers_;
    InputAim last_aim_;
    // Last: its thread ends, carrying out what is queued, before the rest goes.
    InputCarrier carrier_;
};

}  // namespace quorvane::input
