// A host's input shared by all its viewers: each viewer's pointer position and the keys,
// buttons and characters each one holds, so that one viewer's click lands where that viewer's
// pointer is and one viewer's release does not lift what another still holds. Not locked
// itself: the host state keeps it behind a mutex of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "desktop/input/input_injector.h"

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

// A viewer's last pointer position and the rectangle it was given for.
struct ViewerPointer {
    TargetRect target;
    uint16_t x = 0;
    uint16_t y = 0;
};

struct HostInputOptions {
    // How the injector is built when the first session or event needs one.
    InputInjectorOptions injector;
    // The viewer's Ctrl+Alt+Del where no broker takes it: locks the session this process runs
    // in (by default through logind, which lets a user lock their own session).
    std::function<Status()> lock_own_session;
    // Whether the system host's settings load (a restart is only passed on then).
    std::function<bool()> system_host_settings_load;
};

// What became of a viewer's Ctrl+Alt+Del.
enum class SecureAttentionResult {
    Sent,          // the input service's broker took it (its lock screen or greeter follows)
    Locked,        // no broker: this session was locked through the session manager
    NeedsService,  // neither: only the input service could have done it
};

class HostInput {
  public:
    explicit HostInput(HostInputOptions options = {});

    // Creates the injector when there is none, then aims it at `rect`.
    void set_input_target(const TargetRect& rect);
    // The injector's broker connection; false without an injector.
    bool connect_input_pipe();
    SecureAttentionResult request_secure_attention(const TargetRect& rect);
    bool request_restart(const TargetRect& rect);

    // Input a viewer addressed to a monitor, with pointer memory.
    void route_viewer_input(ViewerKey viewer, const TargetRect& rect, const InputEvent& event);
    // Plain input, without pointer memory.
    void track_viewer_input(ViewerKey viewer, const TargetRect& rect, const InputEvent& event);
    // Lets go of what the viewer holds that no other viewer holds; with `last`, also drops
    // the injector so that the next session starts with a fresh one.
    void release_viewer_input(ViewerKey viewer, bool last);

    InputInjector* injector() { return injector_.get(); }
    const std::map<ViewerKey, std::set<HeldInput>>& held() const { return held_; }

  private:
    void inject(const TargetRect& rect, const InputEvent& event);
    bool held_by_anyone(const HeldInput& input) const;

    HostInputOptions options_;
    std::unique_ptr<InputInjector> injector_;
    std::map<ViewerKey, std::set<HeldInput>> held_;
    std::map<ViewerKey, ViewerPointer> pointers_;
};

}  // namespace quorvane::input
