#include "desktop/input/host_input.h"

#include <future>
#include <optional>
#include <utility>

#include "common/log.h"
#include "desktop/service/input_permission.h"
#include "desktop/unattended/system_host_settings.h"

namespace quorvane::input {
namespace {

using quorvane::proto::InputPipeMessage;

// A viewer with no usable pointer position clicks at the monitor's centre.
constexpr uint16_t kCentre = 0x8000;

// The held input a press adds or a release lifts; nothing for moves and wheels.
std::optional<HeldInput> held_input_of(const InputEvent& event, bool* down) {
    if (const auto* key = event.get<InputEvent::Key>()) {
        *down = key->down;
        return HeldKey{key->scancode, key->extended};
    }
    if (const auto* button = event.get<InputEvent::MouseButton>()) {
        *down = button->down;
        return HeldButton{button->button.tag()};
    }
    if (const auto* unicode = event.get<InputEvent::Unicode>()) {
        *down = unicode->down;
        return HeldUnicode{unicode->unit};
    }
    return std::nullopt;
}

// GCC 12 takes the unused tail of the event's storage, copied along with a button event, for
// an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
InputEvent release_of(const HeldInput& input) {
    if (const auto* key = std::get_if<HeldKey>(&input)) {
        return InputEvent::Key{key->scancode, key->extended, false};
    }
    if (const auto* button = std::get_if<HeldButton>(&input)) {
        return InputEvent::MouseButton{button_kind_from_tag(button->tag), false};
    }
    return InputEvent::Unicode{std::get<HeldUnicode>(input).unit, false};
}
#pragma GCC diagnostic pop

HostInputOptions with_defaults(HostInputOptions options) {
    if (!options.injector.request_input_permission) {
        options.injector.request_input_permission = service::request_input_permission;
    }
    if (!options.lock_own_session) {
        options.lock_own_session = [display =
                                        options.injector.local_display](std::stop_token stop) {
            return os::lock_own_session(display, os::kLockConfirmWait, {}, std::move(stop));
        };
    }
    if (!options.system_host_settings_load) {
        options.system_host_settings_load = [] {
            return unattended::load_system_host_settings().has_value();
        };
    }
    return options;
}

}  // namespace

HostInput::HostInput(HostInputOptions options)
    : options_(with_defaults(std::move(options))), carrier_(options_.injector) {}

void HostInput::set_input_target(const InputAim& aim) {
    carrier_.ask<bool>([aim](InputInjector& injector) {
        injector.set_target(aim.rect);
        injector.set_screen(aim.screen);
        return true;
    });
}

void HostInput::set_input_screen(InputScreen screen) {
    carrier_.ask<bool>([screen](InputInjector& injector) {
        injector.set_screen(screen);
        return true;
    });
}

std::shared_future<bool> HostInput::connect_input_pipe_now() {
    return carrier_.ask<bool>([](InputInjector& injector) {
        return injector.connect_input_pipe_now() || injector.other_display_broker_left();
    });
}

std::shared_future<bool> HostInput::send_secure_attention(const InputAim& aim) {
    // Runs on the carrier's thread, after the input queued before it; the options stay with
    // this object, which outlives the carrier.
    return carrier_.ask<bool>([this, aim](InputInjector& injector) {
        injector.set_target(aim.rect);
        injector.set_screen(aim.screen);
        if (!injector.use_pipe()) {
            return false;
        }
        // Only a broker of the display the viewer sees: another display's would act on a
        // session the viewer does not see.
        if (injector.connect_input_pipe() && injector.broker_reaches_screen() &&
            injector.write_pipe_message(InputPipeMessage::SecureAttention{})) {
            return true;
        }
        if (options_.injector.request_input_permission) {
            options_.injector.request_input_permission();
        }
        return false;
    });
}

SecureAttentionResult lock_session_instead(const SessionLock& lock, std::stop_token stop) {
    // Without the service the session can still be locked: the lock screen is a visible
    // answer, and the same one the service would give on a user's desktop.
    if (!lock) {
        return SecureAttentionResult::NeedsService;
    }
    const Result<os::OwnSessionLock> locked = lock(std::move(stop));
    if (!locked && locked.error().is(ErrorKind::Cancelled)) {
        // Nobody waits for the answer any more (the viewer's session ended).
        log_debug(kInputLogTarget, "Ctrl+Alt+Del без службы ввода: {}", locked.error().full());
        return SecureAttentionResult::NeedsService;
    }
    if (!locked) {
        log_info(kInputLogTarget, "Ctrl+Alt+Del без службы ввода: {}", locked.error().full());
        return SecureAttentionResult::NeedsService;
    }
    switch (*locked) {
        case os::OwnSessionLock::Locked:
            return SecureAttentionResult::Locked;
        case os::OwnSessionLock::OtherDisplay:
            log_info(kInputLogTarget,
                     "Ctrl+Alt+Del без службы ввода: сеанс этого процесса показан не на этом "
                     "дисплее — не блокирую");
            return SecureAttentionResult::OtherDisplay;
        case os::OwnSessionLock::Unconfirmed:
            log_warn(kInputLogTarget,
                     "Ctrl+Alt+Del без службы ввода: блокировка сеанса запрошена, но экран не "
                     "заблокирован");
            return SecureAttentionResult::Unconfirmed;
    }
    return SecureAttentionResult::NeedsService;
}

SecureAttentionResult HostInput::request_secure_attention(const InputAim& aim) {
    return send_secure_attention(aim).get() ? SecureAttentionResult::Sent
                                            : lock_session_instead(options_.lock_own_session);
}

std::shared_future<RestartResult> HostInput::request_restart(const InputAim& aim) {
    set_input_target(aim);
    // On a thread of its own rather than the carrier's: a broker may take up to a second to
    // answer, and the viewers' input goes on meanwhile. Nothing of this object is used there,
    // and the future's last holder waits for the thread.
    auto ask = [injector = carrier_.shared_injector(),
                settings_load = options_.system_host_settings_load] {
        if (!settings_load || !settings_load()) {
            return RestartResult::NoSystemHost;
        }
        // The restart is the whole machine's: any broker passes it on to the service, also one
        // that serves another host.
        switch (injector->send_to_any_broker(InputPipeMessage::Restart{})) {
            case BrokerRequest::Passed:
                return RestartResult::Requested;
            case BrokerRequest::Busy:
                return RestartResult::ServiceBusy;
            case BrokerRequest::NoBroker:
                break;
        }
        return RestartResult::NoService;
    };
    return std::async(std::launch::async, std::move(ask)).share();
}

bool HostInput::inject(const InputAim& aim, const InputEvent& event, bool must) {
    last_aim_ = aim;
    return carrier_.carry(aim, event, must);
}

void HostInput::route_viewer_input(ViewerKey viewer, const InputAim& rect,
                                   const InputEvent& event) {
    if (const auto* move = event.get<InputEvent::MouseMove>()) {
        pointers_[viewer] = ViewerPointer{rect, move->x, move->y};
    } else {
        const auto* button = event.get<InputEvent::MouseButton>();
        if ((button != nullptr && button->down) || event.is<InputEvent::Wheel>()) {
            // Bring the shared pointer back to where this viewer left it.
            InputEvent::MouseMove back{kCentre, kCentre};
            if (auto it = pointers_.find(viewer);
                it != pointers_.end() && it->second.target == rect) {
                back = {it->second.x, it->second.y};
            }
            inject(rect, back);
        }
    }
    track_viewer_input(viewer, rect, event);
}

bool HostInput::held_by_anyone(const HeldInput& input) const {
    for (const auto& [viewer, inputs] : held_) {
        if (inputs.contains(input)) {
            return true;
        }
    }
    return false;
}

void HostInput::track_viewer_input(ViewerKey viewer, const InputAim& rect,
                                   const InputEvent& event) {
    bool down = false;
    std::optional<HeldInput> held = held_input_of(event, &down);
    if (!held) {
        inject(rect, event);  // moves and wheels: nothing to remember
        return;
    }
    if (down) {
        // A press goes through even when another viewer holds the same input; one the full
        // queue dropped is not held.
        if (inject(rect, event)) {
            held_[viewer].insert(*held);
        }
        return;
    }
    auto entry = held_.find(viewer);
    if (entry == held_.end() || entry->second.erase(*held) == 0) {
        return;  // a release of something this viewer does not hold
    }
    if (held_by_anyone(*held)) {
        return;  // another viewer still holds it down
    }
    inject(rect, event, true);
}

void HostInput::release_viewer_input(ViewerKey viewer, bool last) {
    pointers_.erase(viewer);
    std::set<HeldInput> inputs;
    if (auto entry = held_.find(viewer); entry != held_.end()) {
        inputs = std::move(entry->second);
        held_.erase(entry);
    }
    // Where input went last: the screen the presses went to, unless the picture changed since.
    for (const HeldInput& input : inputs) {
        if (!held_by_anyone(input)) {
            inject(last_aim_, release_of(input), true);
        }
    }
    if (last) {
        carrier_.drop_injector();
    }
}

}  // namespace quorvane::input
